#include "Services/HostLink/BridgeStdioWriter.h"

#include "Platform/FullWrite.h"

namespace pill {

int BridgeStdioWriter::writeAll(int fd, std::string_view bytes) { return writeFully(fd, bytes.data(), bytes.size()); }

}  // namespace pill
