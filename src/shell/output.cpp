// Not built yet: stand-ins that fail, replaced when this part is written.
#include "shell/output.h"

#include "shell/agent.h"

void out_text(Agent& a, const char* text) { (void)a; (void)text;  }
void out_char(Agent& a, uint8_t c) { (void)a; (void)c;  }
void out_plain(Agent& a, const char* text) { (void)a; (void)text;  }
void out_warning(Agent& a, const char* text) { (void)a; (void)text;  }
void err_char(Agent& a, uint8_t c) { (void)a; (void)c;  }
void out_int(Agent& a, int16_t n) { (void)a; (void)n;  }
void out_long(Agent& a, int32_t n) { (void)a; (void)n;  }
void say(Agent& a, const char* text) { (void)a; (void)text;  }
void say_plain(Agent& a, const char* text) { (void)a; (void)text;  }
void say_more(Agent& a, const char* text) { (void)a; (void)text;  }
void log_enable(Agent& a, int16_t on) { (void)a; (void)on;  }
void log_write(Agent& a, const char* text) { (void)a; (void)text;  }
void log_stamp(Agent& a) { (void)a;  }
void out_host_char(Agent& a, uint8_t c) { (void)a; (void)c;  }
void out_host_text(Agent& a, const char* text) { (void)a; (void)text;  }
