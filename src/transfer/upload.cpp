// Not built yet: stand-ins that fail, replaced when this part is written.
#include "transfer/upload.h"

#include "shell/agent.h"

int16_t upload(Agent& a, bool ack_tu, std::FILE* file) { (void)a; (void)ack_tu; (void)file; return static_cast<int16_t>(-1); }
int16_t upload_resume(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
int16_t refuse_upload_resume(Agent& a, int16_t ur) { (void)a; (void)ur; return static_cast<int16_t>(-1); }
std::FILE* find_upload_file(Agent& a, bool first) { (void)a; (void)first; return nullptr; }
std::FILE* ask_upload_file(Agent& a) { (void)a; return nullptr; }
void upload_info_prepare(Agent& a) { (void)a;  }
uint32_t file_size(std::FILE* file) { (void)file; return static_cast<uint32_t>(-1); }
