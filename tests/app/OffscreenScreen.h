#pragma once
// Qt's offscreen platform with one screen of a chosen size (its default is 800 x 800, smaller than the
// window as designed). Made before the application object; the file it writes goes when this does.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

namespace apptest {

class OffscreenScreen {
public:
    OffscreenScreen(int width, int height) {
        m_path = std::filesystem::temp_directory_path() /
                 ("tesmura-screen-" + std::to_string(::getpid()) + ".json");
        std::ofstream(m_path) << R"({"screens":[{"name":"screen","x":0,"y":0,"width":)" << width
                              << R"(,"height":)" << height << "}]}";
        ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + m_path.string()).c_str(), 1);
    }
    ~OffscreenScreen() {
        std::error_code ignored;
        std::filesystem::remove(m_path, ignored);
    }
    OffscreenScreen(const OffscreenScreen&) = delete;
    OffscreenScreen& operator=(const OffscreenScreen&) = delete;

private:
    std::filesystem::path m_path;
};

} // namespace apptest
