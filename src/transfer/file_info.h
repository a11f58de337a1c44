// File information (TI): the reading of the host's TI into the record (link/file_info_record.h)
// and its console block, and the DOS date and time of local files. Dates travel as
// year × 10000 + month × 100 + day and times as seconds since midnight; a file's DOS date and
// time words come and go through the machine on the open descriptor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "link/file_info_record.h"

class ConsoleSink;
class Machine;
class TextEdge;
struct TransferContext;

[[nodiscard]] int16_t take_file_info(TransferContext& t);
// The host's TI packet, wherever it comes: taken and acknowledged; TRANSFER_INFO_TAKEN.
[[nodiscard]] int16_t take_info_packet(TransferContext& t);
void show_file_info(TransferContext& t);
void show_date_time(ConsoleSink& console, uint32_t date, uint32_t seconds);
[[nodiscard]] int16_t file_time_get(Machine& m, const char* path, FileInfo& info);
// -1 when the file cannot be opened or the record's creation date and time make no DOS stamp
// (none, before 1980, or impossible): the file then keeps the time it has.
int16_t file_time_set(Machine& m, const char* path, const FileInfo& info);

// The name of the agent's own TI: the local file's own name, without its directory, in the DOS
// form (dos_file_name), code page 932 for the wire. Result 0, or -1 when memory runs out (no
// name).
[[nodiscard]] int16_t file_info_set_name(TextEdge& edge, FileInfo& info, const char* local_path);
