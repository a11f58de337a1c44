// An upload's file on its way: the bytes go to NAME.part in the directory, through a buffer of
// its own, and the file takes its name only when the transfer ended whole, never over a file
// that exists by then. A part left by an upload that did not finish stays, and the next upload
// of the same name asks the caller to go on after it. The caller's TI gives the file its date;
// its name is only shown. A write that fails (a full disk) or an upload past --max-bytes ends
// the transfer, and the part stays.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "host/host_transfer.h"

namespace kovhost {

class PartFile : public UploadSink {
public:
    PartFile(std::string final_path, int64_t max_bytes);
    ~PartFile() override;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    [[nodiscard]] const std::string& final_path() const { return final_path_; }
    [[nodiscard]] const std::string& part_path() const { return part_path_; }
    // Opens NAME.part for appending (made when missing); its size so far. -1 with errno.
    [[nodiscard]] int64_t open();
    // The part as a stream from its start, for the check of a resume; null when there is none.
    [[nodiscard]] std::FILE* part_for_reading();

    SinkResult write(const uint8_t* bytes, size_t count) override;
    SinkResult restart() override;
    SinkResult info(const AgentFileInfo& info) override;

    // The transfer ended whole: the part written out, dated and renamed to the final name. False
    // with errno when that fails (EEXIST: a file of that name came meanwhile); the part stays.
    [[nodiscard]] bool finish();
    // The transfer did not end whole: what came is kept for a resume, an empty part removed.
    void keep();
    [[nodiscard]] int64_t size() const { return size_; }
    [[nodiscard]] int write_errno() const { return write_errno_; }

private:
    [[nodiscard]] bool write_out();

    std::string final_path_;
    std::string part_path_;
    int64_t max_bytes_;
    int fd_ = -1;
    int64_t size_ = 0;  // in the file and the buffer
    std::unique_ptr<uint8_t[]> buffer_;
    size_t buffered_ = 0;
    int write_errno_ = 0;
    std::FILE* reader_ = nullptr;
    bool dated_ = false;
    time_t date_ = 0;
};

}  // namespace kovhost
