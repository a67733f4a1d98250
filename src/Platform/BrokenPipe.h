#pragma once
// Ignores SIGPIPE for the whole process, so that writing to a pipe or socket whose reader has gone
// fails with EPIPE (which the caller handles) instead of killing the helper. Call it first thing in
// main(), before any thread starts; calling it again is harmless.
namespace pill {

void ignoreBrokenPipeSignal();

}  // namespace pill
