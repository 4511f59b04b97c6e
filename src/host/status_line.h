#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/error.h"

namespace orvex::ostool::status {

// The live line at the foot of a terminal: what the run waits for, redrawn in
// place. It exists only once Enable(true) was called (standard error is a
// terminal); otherwise Set and Clear do nothing and Write is a plain write.

// Enable(false) also wipes a line that is shown: the way out leaves none behind.
void Enable(bool terminal);
bool Enabled();

// Shows `text` after a spinner, replacing what was shown. Redrawn at most ten
// times a second; a call within 100 ms of the last drawing only keeps the text
// for the next.
void Set(std::string text);
// Wipes the line; what is written next starts at the left margin.
void Clear();

// What a long-running child is, shown only while no wait (Set) holds the line.
void SetChild(std::string text);
void ClearChild();

// Writes `text` to `fd` (1 or 2) with the live line lifted off first and drawn
// again after: every console writer goes through here. Returns the write's error,
// which only the log's own writer reports.
Error Write(int fd, std::string_view text, std::string_view name);

// `text` cut to at most `columns` terminal columns (a wide character counts
// two), the cut marked with "..."; whole when it fits or `columns` is 0.
std::string Fit(std::string_view text, std::size_t columns);

// Whether the last console write left its line unfinished (a prompt).
bool MidLine();

// While a line is shown, an echo line equal to the one before it is folded into
// the live line (not written again): true when `line` is to be left out.
bool Folds(std::string_view line);

}  // namespace orvex::ostool::status
