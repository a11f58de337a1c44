// Failure packets: 'F', a code letter and a short English text, sent at most once in a run. After
// a failure has passed either way the receiver sends no more NAKs and the end of the exchange
// drains the line.
#pragma once

#include <cstdint>

struct LinkContext;

void send_failure(LinkContext& lc, const char* text);
