// The transfer layer's records: the link context it sends and receives through, its settings and
// the transport parameters in force, the host's file name, the local name and its collision
// state, the file information, the field cursor, the transfer clock and progress samples, the
// text echo's buffer and the walk through the command line's names. transfer_begin makes the
// buffers an exchange with the host starts with; transfer_end releases every buffer the
// transfers made.
#pragma once

#include "link/file_info_record.h"
#include "link/link_context.h"
#include "platform/console_sink.h"
#include "platform/machine.h"
#include "transfer/download.h"
#include "transfer/fields.h"
#include "transfer/file_info.h"
#include "transfer/names.h"
#include "transfer/progress.h"
#include "transfer/transfer_result.h"
#include "transfer/transfer_settings.h"
#include "transfer/upload.h"

struct TransferContext {
    explicit TransferContext(LinkContext& l)
        : link(l), serial(l.serial), machine(l.serial.machine), console(l.console) {}
    TransferContext(const TransferContext&) = delete;
    TransferContext& operator=(const TransferContext&) = delete;

    LinkContext& link;
    SerialContext& serial;
    Machine& machine;
    ConsoleSink& console;
    TransferSettings settings;
    TransportInForce in_force;
    HostFileName host_name;
    NameState names;
    FileInfo file_info;
    FieldCursor fields;
    ProgressState progress;
    EchoBuffer echo;
    UploadNames upload_names;
};

// The text echo's buffer for the block size now in force (without memory the echo does
// nothing), and no file information yet.
void transfer_begin(TransferContext& t);
// The echo's buffer, LocalPath, the host's file name and the file information's name go.
void transfer_end(TransferContext& t);
