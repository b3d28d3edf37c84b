// A fresh trace file for one test, and reading its lines back.
#ifndef NV_TRACEFILE_H
#define NV_TRACEFILE_H

#include <NvLogManager.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

class CTraceFile
{
public:
    CTraceFile()
    {
        char path[] = "/tmp/nvtrace-test-XXXXXX";
        int fd = mkstemp(path);
        if (fd >= 0)
            close(fd);
        m_path = path;
    }
    ~CTraceFile()
    {
        CNvLogManager::Configure("off");
        unlink(m_path.c_str());
    }
    const char *Path() const { return m_path.c_str(); }

    std::string Contents() const
    {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The lines without their line feeds; a last line without one is kept as it is.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::string text = Contents();
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) {
                lines.push_back(text.substr(start) + "<no line feed>");
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

private:
    std::string m_path;
};

#endif
