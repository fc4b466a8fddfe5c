// The options that set a task's fields, shared by "sync", "task add" and "task set".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/TaskRecord.h"

namespace tdv::cli {

enum class OptionResult { Applied, Unknown, Error };

// Applies the option at args[i] to the record, moving i past its value. Unknown: not a task
// option (the caller decides); Error: error receives the reason.
OptionResult applyTaskOption(const std::vector<std::string_view>& args, std::size_t& i,
                             STaskRecord& record, std::string& error);

// The task options as the help texts list them.
extern const char* const kTaskOptionsHelp;

} // namespace tdv::cli
