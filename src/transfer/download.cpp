// Not built yet: stand-ins that fail, replaced when this part is written.
#include "transfer/download.h"

#include "shell/agent.h"

int16_t download(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t download_prepare(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void check_over_bytes(Agent& a, const uint8_t* bytes, uint32_t count) { (void)a; (void)bytes; (void)count;  }
int32_t check_file_prefix(Agent& a, int32_t limit) { (void)a; (void)limit; return static_cast<int32_t>(-1); }
int32_t send_resume_request(Agent& a) { (void)a; return static_cast<int32_t>(-1); }
void echo_block(Agent& a, uint16_t count, const uint8_t* bytes) { (void)a; (void)count; (void)bytes;  }
void echo_byte(Agent& a, uint8_t byte) { (void)a; (void)byte;  }
