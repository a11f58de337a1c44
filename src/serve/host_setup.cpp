/*
 * Fills in the settings and plans the host engine works from, and picks free file names for
 * uploads. The functions keep no state; only the name search looks at the disk.
 */
#include "serve/host_setup.h"

#include <algorithm>
#include <ctime>

namespace kovhost {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    // lstat, so a symlink counts as taken even when its target is gone.
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

void configure_for_caller(HostSession& s, long wait_s, const std::vector<uint8_t>* offer) {
    HostLinkSettings& ls = s.link.settings;
    ls.timeout_ms = 10000;
    ls.retries = 6;
    ls.max_rounds = 32;
    ls.keep_alive_limit_ms = 300000;
    StartSettings& st = s.start;
    st.enq_count = 1;
    st.enq_interval_ms = 3000;
    // One try per three-second interval: a wait of 60 gives 20, and one under 3 would give 0 and
    // is raised to 1.
    st.enq_tries = std::max<long>(1, wait_s / 3);
    st.offer = {
        HOST_WINDOW_MAX, HOST_WINDOW_MAX, 16, 3, 1, 0, 0x14, 0, 0xD4, 0, 0, 0, 0, 0, 2, 2, 1};
    if (offer != nullptr) st.offer = *offer;
}

DownloadPlan download_plan(const std::string& label, const std::string& wire, std::FILE* file,
                           const struct stat& st) {
    DownloadPlan plan;
    plan.name.label = label;
    plan.name.wire = wire;
    plan.file = file;
    plan.size = static_cast<int64_t>(st.st_size);
    plan.send_info = true;
    plan.info_type = 'B';
    tm lt{};
    localtime_r(&st.st_mtime, &lt);
    // tm_gmtoff is seconds east of UTC, the plan holds minutes west: two hours east, 7200, gives
    // -120.
    plan.zone_min = static_cast<int32_t>(-lt.tm_gmtoff / 60);
    plan.date =
        static_cast<uint32_t>((lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday);
    plan.seconds = static_cast<uint32_t>(lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec);
    return plan;
}

std::string join_path(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string numbered_name(const std::string& dir, const std::string& name) {
    const size_t dot = name.rfind('.');
    // A leading dot starts no extension: ".profile" gives ".profile-1", while "a.tar.gz" gives
    // "a.tar-1.gz".
    const bool has_ext = dot != std::string::npos && dot > 0;
    const std::string stem = has_ext ? name.substr(0, dot) : name;
    const std::string ext = has_ext ? name.substr(dot) : "";
    for (int n = 1; n < 10000; ++n) {
        const std::string candidate = stem + "-" + std::to_string(n) + ext;
        if (!exists(join_path(dir, candidate))) return candidate;
    }
    return {};
}

}  // namespace kovhost
