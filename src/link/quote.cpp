// Not built yet: stand-ins that fail, replaced when this part is written.
#include "link/quote.h"

#include "shell/agent.h"

void quote_table_build(QuoteTable& table, const QuoteMask& mask) { (void)table; (void)mask;  }
void quote_preset(QuoteTable& table, int16_t preset) { (void)table; (void)preset;  }
