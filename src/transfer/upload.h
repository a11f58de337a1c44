// The upload: a local file goes to the host as data packets through the send-ahead window,
// preceded by the agent's TI and followed by TC; the file stays open until every packet is
// acknowledged, since a resend reads it again. In append mode several files make one stream.
#pragma once

#include <cstdint>
#include <cstdio>

struct TransferContext;
struct FileNameNode;

struct UploadNames {
    bool head_pending = false;
    const FileNameNode* current = nullptr;  // the list's current entry; set to the first at start
    bool started = false;
    bool host_name_unusable = false;  // the last find_upload_file met a host name it may not use
};

[[nodiscard]] int16_t upload(TransferContext& t, bool ack_tu, std::FILE* file);
[[nodiscard]] int16_t upload_resume(TransferContext& t);
[[nodiscard]] int16_t refuse_upload_resume(TransferContext& t, int16_t ur);
[[nodiscard]] std::FILE* find_upload_file(TransferContext& t, bool first);
[[nodiscard]] std::FILE* ask_upload_file(TransferContext& t);
void upload_info_prepare(TransferContext& t);
// 64 bits: a file of 4 GiB or more is told from a small one.
[[nodiscard]] uint64_t file_size(std::FILE* file);
