// Not built yet: stand-ins that fail, replaced when this part is written.
#include "transfer/file_info.h"

#include "shell/agent.h"

int16_t take_file_info(Agent& a) { (void)a; return static_cast<int16_t>(-1); }
void show_file_info(Agent& a) { (void)a;  }
void show_date_time(Agent& a, uint32_t date, uint32_t seconds) { (void)a; (void)date; (void)seconds;  }
int16_t end_download(Agent& a, std::FILE* file) { (void)a; (void)file; return static_cast<int16_t>(-1); }
int16_t file_time_get(Agent& a, const char* path, FileInfo& info) { (void)a; (void)path; (void)info; return static_cast<int16_t>(-1); }
int16_t file_time_set(Agent& a, const char* path, const FileInfo& info) { (void)a; (void)path; (void)info; return static_cast<int16_t>(-1); }
