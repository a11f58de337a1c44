/*
 * Collects an upload in NAME.part and gives the file its own name only at the end. open() comes
 * first and sets the descriptor and the size so far; write() then fills a 64 KiB buffer that
 * write_out() empties into the part. size_ counts file and buffer together, so the limit covers
 * resumed bytes too. The caller ends with finish(), which syncs, dates and renames, or with
 * keep(), which leaves the part for a resume.
 */
#include "serve/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/eintr.h"

namespace kovhost {

namespace {

constexpr size_t BUFFER_SIZE = 65536;

// A DOS date (YYYYMMDD) and seconds since midnight, local time, as a time; false when the
// calendar has no such day.
bool dos_time(int64_t date, int64_t seconds, time_t& out) {
    if (date < 19800101 || date > 21071231 || seconds < 0 || seconds >= 86400) return false;
    tm t{};
    t.tm_year = static_cast<int>(date / 10000) - 1900;
    t.tm_mon = static_cast<int>(date / 100 % 100) - 1;
    t.tm_mday = static_cast<int>(date % 100);
    t.tm_hour = static_cast<int>(seconds / 3600);
    t.tm_min = static_cast<int>(seconds / 60 % 60);
    t.tm_sec = static_cast<int>(seconds % 60);
    t.tm_isdst = -1;
    // mktime moves an impossible day into the next month instead of refusing it: 20230230 comes
    // back as 2 March, so the day differs from the one asked and the result is false.
    const tm asked = t;
    out = mktime(&t);
    return out != static_cast<time_t>(-1) && t.tm_mday == asked.tm_mday && t.tm_mon == asked.tm_mon;
}

}  // namespace

PartFile::PartFile(std::string final_path, int64_t max_bytes)
    : final_path_(std::move(final_path)),
      part_path_(final_path_ + ".part"),
      max_bytes_(max_bytes),
      buffer_(std::make_unique<uint8_t[]>(BUFFER_SIZE)) {}

PartFile::~PartFile() {
    if (reader_ != nullptr) std::fclose(reader_);
    if (fd_ >= 0) ::close(fd_);
}

int64_t PartFile::open() {
    // Never through a link: the part is a file of ours in the directory.
    fd_ = retry_eintr([&] {
        return ::open(part_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                      0644);
    });
    if (fd_ < 0) return -1;
    struct stat st {};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = S_ISREG(st.st_mode) ? errno : EINVAL;
        ::close(fd_);
        fd_ = -1;
        return -1;
    }
    size_ = static_cast<int64_t>(st.st_size);
    return size_;
}

std::FILE* PartFile::part_for_reading() {
    if (reader_ == nullptr) reader_ = std::fopen(part_path_.c_str(), "rb");
    return reader_;
}

bool PartFile::write_out() {
    size_t done = 0;
    while (done < buffered_) {
        const ssize_t n =
            retry_eintr([&] { return ::write(fd_, buffer_.get() + done, buffered_ - done); });
        if (n <= 0) {
            write_errno_ = n < 0 ? errno : ENOSPC;
            // What was written stays; the rest of the buffer is lost with the transfer.
            std::memmove(buffer_.get(), buffer_.get() + done, buffered_ - done);
            // What is left now starts with the first byte not yet written, so when keep() calls
            // write_out() again no byte goes into the part twice.
            buffered_ -= done;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    buffered_ = 0;
    return true;
}

SinkResult PartFile::write(const uint8_t* bytes, size_t count) {
    if (max_bytes_ > 0 && size_ + static_cast<int64_t>(count) > max_bytes_)
        return SinkResult::too_large;
    // Older bytes go out first, which keeps the order and makes room: with 65000 buffered, 1000
    // more would pass 65536, so the 65000 are written and the 1000 start an empty buffer.
    if (buffered_ + count > BUFFER_SIZE && !write_out()) return SinkResult::write_failed;
    if (count > BUFFER_SIZE) {
        const ssize_t n = retry_eintr([&] { return ::write(fd_, bytes, count); });
        if (n != static_cast<ssize_t>(count)) {
            write_errno_ = n < 0 ? errno : ENOSPC;
            return SinkResult::write_failed;
        }
    } else {
        std::memcpy(buffer_.get() + buffered_, bytes, count);
        buffered_ += count;
    }
    size_ += static_cast<int64_t>(count);
    return SinkResult::ok;
}

SinkResult PartFile::restart() {
    buffered_ = 0;
    size_ = 0;
    // The descriptor is in append mode, so the next write lands at the new end without a seek.
    if (ftruncate(fd_, 0) != 0) {
        write_errno_ = errno;
        return SinkResult::write_failed;
    }
    return SinkResult::ok;
}

SinkResult PartFile::info(const AgentFileInfo& info) {
    if (!info.malformed && max_bytes_ > 0 && info.size > max_bytes_) return SinkResult::too_large;
    if (!info.malformed) dated_ = dos_time(info.created_date, info.created_seconds, date_);
    return SinkResult::ok;
}

bool PartFile::finish() {
    if (!write_out()) return false;
    if (fsync(fd_) != 0 && errno != EINVAL) {
        write_errno_ = errno;
        return false;
    }
    if (dated_) {
        // Set after the last write, which would otherwise move the modification time to now.
        const timespec times[2] = {{date_, 0}, {date_, 0}};
        (void)futimens(fd_, times);
    }
    ::close(fd_);
    fd_ = -1;
    // Never over a file that is there by now: a rename that fails when the name is taken, or,
    // where the file system has none, a link that does.
    if (renameat2(AT_FDCWD, part_path_.c_str(), AT_FDCWD, final_path_.c_str(), RENAME_NOREPLACE) ==
        0)
        return true;
    // Either of these can mean that the no-replace rename is not available here; other errors,
    // EEXIST among them, go back to the caller in errno.
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (link(part_path_.c_str(), final_path_.c_str()) != 0) return false;
    (void)unlink(part_path_.c_str());
    return true;
}

void PartFile::keep() {
    (void)write_out();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // size_ includes what open() found, so a part from an earlier upload is not removed just
    // because nothing new came.
    if (size_ == 0) (void)unlink(part_path_.c_str());
}

}  // namespace kovhost
