// The tables and columns of settings.dat. The file keeps the one- and two-letter names it has
// always had (files written by other versions must load, and they must load ours); the code uses
// these names, which say what each table and column holds. A letter means different things in
// different tables ("k" is a task's name, a setting's name, a path or a label), so each table has
// its own set.
#pragma once

namespace tdv::settings_schema {

// Every table but the options has this row id; it is never reused ("key,auto").
inline constexpr char kRowId[] = "j";

// "a": one row per task. The row id is the task number.
namespace tasks {
inline constexpr char kTable[] = "a";
inline constexpr char kNumber[] = "j";
inline constexpr char kName[] = "k";
inline constexpr char kLeftPath[] = "l";
inline constexpr char kRightPath[] = "m";
inline constexpr char kKind[] = "n";    // task kind: two-way, one-way, custom, backup
inline constexpr char kLastRun[] = "o"; // seconds since 1970
inline constexpr char kLeftLocationKind[] = "ptl";
inline constexpr char kRightLocationKind[] = "ptr";
// The credentials: references into the credential vault, never the secrets.
inline constexpr char kLeftCredential1[] = "t1l";
inline constexpr char kLeftCredential2[] = "t2l";
inline constexpr char kRightCredential1[] = "t1r";
inline constexpr char kRightCredential2[] = "t2r";
inline constexpr char kLeftFolderId[] = "fidl";
inline constexpr char kRightFolderId[] = "fidr";
inline constexpr char kLabel[] = "lbl";
} // namespace tasks

// "b" (integer values) and "af" (text values): one row per setting of a task, named by the task
// record's field ("CopyACL", "LogPath", ...).
namespace task_settings {
inline constexpr char kIntegerTable[] = "b";
inline constexpr char kTextTable[] = "af";
inline constexpr char kTaskNumber[] = "p";
inline constexpr char kName[] = "k";
inline constexpr char kValue[] = "q";
} // namespace task_settings

// "d": the exceptions of a task, one row per pattern in list order.
namespace exceptions {
inline constexpr char kTable[] = "d";
inline constexpr char kTaskNumber[] = "r";
inline constexpr char kPattern[] = "q"; // a blob of UTF-16LE code units
inline constexpr char kIsRegex[] = "s";
} // namespace exceptions

// "c": the schedule of a task, one row per time window.
namespace schedule {
inline constexpr char kTable[] = "c";
inline constexpr char kTaskNumber[] = "p";
inline constexpr char kDay[] = "t"; // 0 Sunday ... 6 Saturday, -1 every day
inline constexpr char kFromHour[] = "u";
inline constexpr char kFromMinute[] = "w";
inline constexpr char kToHour[] = "v";
inline constexpr char kToMinute[] = "x";
inline constexpr char kInterval[] = "y"; // seconds
} // namespace schedule

// "e": the global options, one row per option ("AutoStart", "Lang", ...).
namespace options {
inline constexpr char kTable[] = "e";
inline constexpr char kName[] = "z";
inline constexpr char kValue[] = "aq";
} // namespace options

// "f", "g", "h", "i": the path histories; row id n holds the n-th entry.
namespace histories {
inline constexpr char kSyncLeftTable[] = "f";
inline constexpr char kSyncRightTable[] = "g";
inline constexpr char kBackupSourceTable[] = "h";
inline constexpr char kBackupDestinationTable[] = "i";
inline constexpr char kPath[] = "k";
} // namespace histories

// "labels": the label list; the position is written but not read (row order is the list order).
namespace labels {
inline constexpr char kTable[] = "labels";
inline constexpr char kName[] = "k";
inline constexpr char kPosition[] = "aq";
} // namespace labels

} // namespace tdv::settings_schema
