#pragma once

#include <array>
#include <vector>

#include "host/error.h"
#include "host/filetool.h"
#include "host/relay_loop.h"
#include "host/shell.h"

namespace orvex::ostool {

// The child's descriptors 0..2 and what the parent keeps of them for one run.
struct Streams {
  std::array<int, 3> src{-1, -1, -1};
  std::vector<Relay> relays;
  std::vector<filetool::File> parentOnly;  // write ends and moved copies, closed once the child has them
  std::vector<filetool::File> readEnds;
};

// With `relay` (a transcript is kept), what the child writes to our standard
// streams or to nowhere is read by us, to copy it there and into the transcript:
// through a pseudo-terminal where the stream is a terminal, else through a pipe.
Error ConnectStreams(const InStream& stdIn, const OutStream& stdOut, const OutStream& stdErr, bool relay,
                     Streams& s);

}  // namespace orvex::ostool
