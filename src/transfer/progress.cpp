// Not built yet: stand-ins that fail, replaced when this part is written.
#include "transfer/progress.h"

#include "shell/agent.h"

int32_t clock_now(Agent& a) { (void)a; return static_cast<int32_t>(-1); }
void show_file_name(Agent& a) { (void)a;  }
void show_total_size(Agent& a, int32_t size) { (void)a; (void)size;  }
int16_t progress_update(Agent& a, int32_t total, int32_t done, int16_t count) { (void)a; (void)total; (void)done; (void)count; return static_cast<int16_t>(-1); }
void show_speed(Agent& a, int32_t bytes, uint32_t seconds) { (void)a; (void)bytes; (void)seconds;  }
void show_hms(Agent& a, uint32_t seconds) { (void)a; (void)seconds;  }
int16_t progress_sample(Agent& a, int32_t total, int32_t done, int16_t count) { (void)a; (void)total; (void)done; (void)count; return static_cast<int16_t>(-1); }
void show_remaining(Agent& a, int32_t remaining, int32_t speed) { (void)a; (void)remaining; (void)speed;  }
