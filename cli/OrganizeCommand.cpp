/*
 * Adds the "organize" command. During parsing, CLI11 fills a shared ParsedOrganize; when the
 * command runs, runOrganize checks that exactly one folder was given. It then drives a
 * COrganizeRun on that folder, letting a signal stop it, and maps the run's result to an exit
 * status. In a dry run, the classified tree is printed afterwards with TreePrinter, while log
 * entries go to standard error so standard output carries only the tree.
 */
#include "cli/OrganizeCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/StopOnSignal.h"
#include "engine/OrganizeRun.h"
#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv::cli {
namespace {

// The two-space indented lines form a table that the man page writer keeps unfilled; the other
// lines are joined into paragraphs.
constexpr const char* kOrganizeDetails =
    "Sorts the content of DIR into category folders by file extension:\n"
    "  Code      cpp h c php vcproj obj rc sln js   into ~/dest/code      (40 %)\n"
    "  Music     mp3                                into ~/dest/music     (60 %)\n"
    "  Images    jpg png gif                        into ~/dest/images    (60 %)\n"
    "  Programs  exe msi dll sys                    into ~/dest/programs  (40 %)\n"
    "The extension is the text after the first dot of a name, up to five characters.\n"
    "A folder belongs to the first category whose files make up at least its share\n"
    "(in %) of all files below it, else to the category with the most files; it moves\n"
    "as a whole, keeping its place relative to DIR. Files and folders without a\n"
    "category stay. Nothing at a target is replaced: a file whose name is taken gets\n"
    "a free name, a folder whose name is taken stays.";

constexpr const char* kOrganizeFooter =
    "Exit status: 0 done, 1 done with errors, 2 refused to start, 3 stopped by a signal,\n"
    "4 a location could not be reached (tandrevel-cli --help says more).\n";

// Shared through a shared_ptr by the option bindings and the command's callback, so it stays alive
// from parsing until the run.
struct ParsedOrganize {
    std::vector<std::string> folders;
    bool dryRun = false;
};

// The classified tree, one line per item: the category (or "N/A"), then the name indented by
// depth, folders with a trailing "/". Folders come first, then files, each by name. The top
// items that the move pass would move show where they would go.
class TreePrinter {
public:
    // The category column is as wide as the longest category name or the no-category text, plus 2,
    // e.g. "Programs" (8) gives 10 unless the no-category text is longer.
    TreePrinter(const std::vector<SCategory>& categories, std::FILE* out) : m_out(out) {
        m_none = LookupText(kTextNoCategory);
        m_width = m_none.size();
        for (const SCategory& category : categories) {
            m_names.push_back(category.name);
            m_width = std::max(m_width, category.name.size());
        }
        m_width += 2;
    }

    void print(const CItemList& items, std::size_t depth) const {
        std::vector<const COrganizeItem*> sorted;
        for (const auto& item : items) {
            sorted.push_back(&asOrganize(*item));
        }
        // Folders come before files; within each kind, names compare byte-wise as std::string, so
        // capitals sort before lower case.
        std::sort(sorted.begin(), sorted.end(), [](const COrganizeItem* a, const COrganizeItem* b) {
            if (a->isFolder() != b->isFolder()) {
                return a->isFolder();
            }
            return a->name < b->name;
        });
        for (const COrganizeItem* item : sorted) {
            std::string line = categoryName(item->category);
            // resize pads the category to the column width; two spaces per depth then indent the
            // name.
            line.resize(m_width, ' ');
            line.append(2 * depth, ' ');
            line += item->name;
            if (item->isFolder()) {
                line += '/';
            }
            // Only top-level items with a category and a target folder starting with "/" show
            // where they would go, i.e. the target joined with the item's name.
            if (depth == 0 && item->category != kNoCategory && !item->targetFolder.empty() &&
                item->targetFolder.front() == '/') {
                line += "  -> " + joinPath(item->targetFolder, item->name);
            }
            line += '\n';
            std::fputs(line.c_str(), m_out);
            // Folders with child entries are printed right below themselves, one level deeper.
            if (item->entries) {
                print(*item->entries, depth + 1);
            }
        }
    }

private:
    const std::string& categoryName(std::int32_t id) const {
        // Ids outside the list, negative ones included, print as the no-category text.
        if (id < 0 || static_cast<std::size_t>(id) >= m_names.size()) {
            return m_none;
        }
        return m_names[static_cast<std::size_t>(id)];
    }

    std::FILE* m_out;
    std::vector<std::string> m_names;
    std::string m_none;
    std::size_t m_width = 0;
};

int runOrganize(const ParsedOrganize& parsed, const CommandContext& context) {
    std::FILE* const out = context.out;
    std::FILE* const err = context.err;
    const bool dryRun = parsed.dryRun;
    // The positional option accepts any number of folders, so the count is checked here, and zero
    // or two or more get this message and the usage status.
    if (parsed.folders.size() != 1) {
        std::fputs("tandrevel-cli organize: organize needs one folder DIR\n"
                   "Try 'tandrevel-cli organize --help'.\n",
                   err);
        return kExitUsage;
    }
    StopOnSignal stopper;
    // The tree goes to standard output alone in a dry run; the log entries then go to errors.
    Console console(dryRun ? err : out, err);
    COrganizeRun run(&console, &console);
    // The run is handed to the stopper only while runAll executes and taken back before its
    // results are read.
    stopper.watch(&run);
    run.setFolder(parsed.folders.front());
    run.runAll(SRunOptions{dryRun, false});
    stopper.watch(nullptr);
    // The console is finished before the exit status is worked out and any tree is printed.
    console.finish();
    const int status = exitStatusFor(run, "organize", err);
    // A refused or stopped run prints no tree, even in a dry run; a run that ended with errors
    // still prints it.
    if (status == kExitUsage || status == kExitStopped) {
        return status;
    }
    if (dryRun) {
        // The tree is printed after the run's log, so in a dry run it is the only thing on
        // standard output.
        TreePrinter(run.categories(), out).print(run.tree().items, 0);
        std::fflush(out);
    }
    return status;
}

} // namespace

void addOrganizeCommand(CLI::App& root, CommandTable& table) {
    auto parsed = std::make_shared<ParsedOrganize>();
    CLI::App* command =
        addCommand(root, "organize", "organize DIR [--dry-run]",
                   "sort a folder into category folders (organize --help)", kOrganizeDetails);
    // The positional "folder" is put in the empty group.
    command->add_option("folder", parsed->folders)->group("");
    command->add_flag("--dry-run", parsed->dryRun,
                      "print every folder and file with its category; change nothing");
    command->footer(kOrganizeFooter);
    // The callback captures the shared parsed state, which CLI11 has filled by the time the
    // command is run from the table.
    table.add(command,
              [parsed](const CommandContext& context) { return runOrganize(*parsed, context); });
}

} // namespace tdv::cli
