// What the driver and a caller's session share around the host engine: the engine set up for a
// real caller, a file's download plan, and the name an upload takes when its own is in use.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host_session.h"
#include "host/host_transfer.h"

namespace kovhost {

// The waits and bounds for a caller, ENQ every three seconds for wait_s, and the offer: as much
// ahead as the engine holds, 2048-byte blocks, CRC-32, the usual quoting, resume both ways, file
// information (the agent's smaller values win), unless one is given.
void configure_for_caller(HostSession& s, long wait_s, const std::vector<uint8_t>* offer);

// A download of an open file: its size, and its date in the local zone.
[[nodiscard]] DownloadPlan download_plan(const std::string& label, const std::string& wire,
                                         std::FILE* file, const struct stat& st);

// dir/name.
[[nodiscard]] std::string join_path(const std::string& dir, const std::string& name);
// NAME-1.EXT, NAME-2.EXT ...: the first that names no file in dir (its part may be there, to go
// on); empty when none is free.
[[nodiscard]] std::string numbered_name(const std::string& dir, const std::string& name);

}  // namespace kovhost
