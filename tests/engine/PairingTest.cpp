/*
 * Checks pairEntries, which gives each entry of the first listing the index of its partner in the
 * second, or -1 when it has none, using each entry of the second at most once. With the flag true,
 * exact names pair first and the remaining entries then pair case-insensitively with the first
 * unused name in listing order; with it false, only equal names pair. A randomized test compares
 * small and large listings against a plain two-pass scan, and checks that swapping the sides gives
 * the inverse pairing.
 */
#include "engine/Pairing.h"

#include <algorithm>
#include <random>

#include <QString>

#include <gtest/gtest.h>

namespace tdv {
namespace {

// Items carry only a name; nothing else about them takes part in pairing here.
CItemList listOf(const std::vector<std::string>& names) {
    CItemList list;
    for (const auto& name : names) {
        auto item = std::make_unique<CItem>();
        item->name = name;
        list.push_back(std::move(item));
    }
    return list;
}

TEST(Pairing, WhereASideFoldsCaseExactNamesFirstThenCaseInsensitiveInListingOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> these;
        std::vector<std::string> others;
        std::vector<std::int32_t> expected;
    };
    // In "exact pair wins", A.txt pairs exactly with index 0 before the case-only pass, so a.txt
    // finds nothing even though it is listed first. In "never paired twice", a takes the only
    // entry, which leaves A and b at -1.
    const Case cases[] = {
        {"same names", {"a", "b"}, {"b", "a"}, {1, 0}},
        {"case differs", {"Readme.TXT"}, {"readme.txt"}, {0}},
        {"exact pair wins over an earlier case-only match", {"a.txt", "A.txt"}, {"A.txt"}, {-1, 0}},
        {"leftovers pair in order", {"X", "x"}, {"x", "Y", "X"}, {2, 0}},
        {"never paired twice", {"a", "A", "b"}, {"a"}, {0, -1, -1}},
        {"unicode case", {"\xC3\x84pfel"}, {"\xC3\xA4pfel"}, {0}},
        {"nothing", {"a"}, {}, {-1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pairEntries(listOf(c.these), listOf(c.others), true), c.expected) << c.name;
    }
}

// report.jpg and REPORT.JPG on two case-sensitive sides are two files: pairing them would make a
// copy of one land beside the other.
TEST(Pairing, BetweenCaseSensitiveSidesOnlyEqualNamesPair) {
    struct Case {
        const char* name;
        std::vector<std::string> these;
        std::vector<std::string> others;
        std::vector<std::int32_t> expected;
    };
    const Case cases[] = {
        {"same names", {"a", "b"}, {"b", "a"}, {1, 0}},
        {"case differs", {"report.jpg"}, {"REPORT.JPG"}, {-1}},
        {"both spellings on one side", {"a.txt", "A.txt"}, {"A.txt"}, {-1, 0}},
        {"unicode case", {"\xC3\x84pfel"}, {"\xC3\xA4pfel"}, {-1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pairEntries(listOf(c.these), listOf(c.others), false), c.expected) << c.name;
    }
    // Large folders take the indexed path.
    std::vector<std::string> many;
    // 100 lowercase names f0 to f99 plus F7 make 101 entries against F0 to F99. Compared
    // case-sensitively, only the final F7 pairs, with index 7.
    std::vector<std::string> manyUpper;
    for (int i = 0; i < 100; ++i) {
        many.push_back("f" + std::to_string(i));
        manyUpper.push_back("F" + std::to_string(i));
    }
    many.push_back("F7");
    const auto pairs = pairEntries(listOf(many), listOf(manyUpper), false);
    EXPECT_EQ(std::count(pairs.begin(), pairs.end(), -1), 100);
    EXPECT_EQ(pairs.back(), 7);
}

// The indexed pairing of large folders must give the same pairs as a plain scan, and the pairs
// must not depend on which side asks.
TEST(Pairing, LargeFoldersAgreeWithTheScanAndAreSymmetric) {
    // A fixed seed keeps the rounds reproducible. Seven stems, with case variants, and four digits
    // give 28 names, so duplicates and case-only matches are common.
    std::mt19937 random(7);
    const char* stems[] = {"a", "A", "b", "B", "c", "\xC3\xA4", "\xC3\x84"};
    for (int round = 0; round < 40; ++round) {
        const std::size_t size = round < 20 ? 6 : 120; // scan below, index above the limit
        std::vector<std::string> left;
        std::vector<std::string> right;
        for (std::size_t i = 0; i < size; ++i) {
            left.push_back(std::string(stems[random() % 7]) + std::to_string(random() % 4));
            right.push_back(std::string(stems[random() % 7]) + std::to_string(random() % 4));
        }
        const CItemList leftList = listOf(left);
        const CItemList rightList = listOf(right);
        const auto forward = pairEntries(leftList, rightList, true);
        const auto backward = pairEntries(rightList, leftList, true);
        // Reference: the first-unused scan, exact then case-insensitive.
        std::vector<std::int32_t> reference(size, -1);
        std::vector<bool> used(size, false);
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i = 0; i < size; ++i) {
                if (reference[i] >= 0) {
                    continue;
                }
                for (std::size_t j = 0; j < size; ++j) {
                    const bool same = pass == 0
                                          ? left[i] == right[j]
                                          : QString::fromStdString(left[i]).toCaseFolded() ==
                                                QString::fromStdString(right[j]).toCaseFolded();
                    if (!used[j] && same) {
                        reference[i] = static_cast<std::int32_t>(j);
                        used[j] = true;
                        break;
                    }
                }
            }
        }
        EXPECT_EQ(forward, reference) << "round " << round;
        // Whenever left i pairs with right j, the backward result must pair j with i.
        for (std::size_t i = 0; i < size; ++i) {
            if (forward[i] >= 0) {
                EXPECT_EQ(backward[static_cast<std::size_t>(forward[i])],
                          static_cast<std::int32_t>(i));
            }
        }
    }
}

} // namespace
} // namespace tdv
