/*
 * Makes the text echo's buffer before an exchange and frees it afterwards along with the names,
 * holding its limit at 0 while there is no buffer.
 */
#include "transfer/transfer_context.h"

#include <new>

namespace {

constexpr uint16_t ECHO_LIMIT_GAP = 4;

}  // namespace

void transfer_begin(TransferContext& t) {
    t.file_info.valid = false;
    const uint16_t block_bytes = t.link.block_bytes;
    EchoBuffer& e = t.echo;
    e.bytes.reset(new (std::nothrow) char[block_bytes]);
    e.write_pos = 0;
    e.held = 0;
    // A block of 512 gives 508; untested, a block of 3 would wrap to 65535.
    e.limit = e.bytes && block_bytes > ECHO_LIMIT_GAP
                  ? static_cast<uint16_t>(block_bytes - ECHO_LIMIT_GAP)
                  : 0;
}

void transfer_end(TransferContext& t) {
    t.names.local_path.path.reset();
    t.names.replaced.path.reset();
    t.host_name.name.reset();
    t.file_info.name.reset();
    t.echo.bytes.reset();
    t.echo.write_pos = 0;
    t.echo.limit = 0;
}
