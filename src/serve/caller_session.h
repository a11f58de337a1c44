// One caller's session at a plain terminal: the banner, the prompt, and the commands (list,
// areas, downloads in a batch, an upload, search, new files, help, goodbye) with their screens
// in the caller's charset and width, paged; downloads and uploads through the host engine on
// the same line, each transfer's result shown afterwards. Every bound a caller meets is here: an
// idle time, a session time with a warning a minute before its end, a line cut at 160 bytes,
// output and input never held beyond fixed buffers.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "host/host_line.h"
#include "serve/caller_text.h"
#include "serve/file_area.h"

namespace kovhost {

// The longest input line kept; what a caller types past it is dropped.
constexpr size_t CALLER_LINE_MAX = 160;

struct SessionSettings {
    std::string banner;  // UTF-8; empty: a short one that names the area
    std::string area_name;
    unsigned columns = 80;  // 40 or 80
    unsigned lines = 24;    // a page; 0: no paging
    CallerCharset charset = CallerCharset::ascii;
    long idle_s = 300;
    long session_s = 3600;
    long wait_s = 60;              // for the caller's B Plus to answer the first ENQ of a transfer
    std::string uploads;           // the upload folder; empty: no uploads
    bool publish_uploads = false;  // uploads are listed at once (else once the operator moves them)
    int64_t max_upload = 0;        // 0: no bound
    int64_t min_free = 0;          // bytes the upload folder's disk keeps free
    long keep_partial_days = 7;
};

enum class SessionEnd { bye, idle, time_up, closed, stopped };

// Messages for the operator (already in the operator's language, UTF-8).
using OperatorSay = std::function<void(const std::string&)>;

// The whole session on the line; how it ended. The line's closing is the caller's business.
[[nodiscard]] SessionEnd run_caller_session(HostLine& line, const FileArea& area,
                                            const SessionSettings& settings, const OperatorSay& say,
                                            const volatile std::sig_atomic_t* stop);

// Removes the parts in the upload folder older than days; how many went.
size_t expire_parts(const std::string& uploads, long days);

}  // namespace kovhost
