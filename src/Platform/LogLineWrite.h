#pragma once
// Writing one log line to a descriptor that someone else may have stopped reading (a host that never
// drains the helper's standard error): the line waits a few milliseconds at most for room, and is dropped
// rather than wait on the reader.
//
// Thread-safe. Lines from different threads never interleave: a line goes out under one process-wide
// lock, in pieces of at most PIPE_BUF bytes, each of which a pipe with room takes whole without
// blocking. The descriptor's own flags are left alone (standard error shares them with the parent).
// Room is what poll(2) reports: a pipe has it while one of its pages is free; a file always has it; a
// terminal may report it with less than a piece free, so one whose reader has stopped can still hold a
// line (as it held every write before).
//
// What a descriptor does not take within kLogLineWaitMs is dropped. From then on its lines do not wait
// at all, and are dropped and counted, until it takes writes again; the first line it then takes is
// preceded by one saying how many were lost (and by a line end, when a line was cut off partway).
#include <string_view>

namespace pill {

inline constexpr int kLogLineWaitMs = 5;

// `line` holds its own line end.
void writeLogLine(int fd, std::string_view line);

}  // namespace pill
