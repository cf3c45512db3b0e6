// The lower bound of an .xlsx load: reads XML on standard input with expat and counts its elements and
// attributes, nothing more (`unzip -p FILE PART | xml_count`). It links expat alone, so its start-up is
// as small as a program's can be, and expat reads straight into its own buffer.
//
//   xml_count < part.xml     (prints "elements N attributes M")

#include <expat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

struct Counts {
    long long elements = 0, attributes = 0;
};

void XMLCALL onStart(void* data, const XML_Char*, const XML_Char** attrs) {
    auto* c = static_cast<Counts*>(data);
    ++c->elements;
    for (; *attrs; attrs += 2)
        ++c->attributes;
}

} // namespace

int main() {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p) return 1;
    Counts counts;
    XML_SetUserData(p, &counts);
    XML_SetStartElementHandler(p, onStart);
    constexpr int kChunk = 1 << 18;
    for (;;) {
        void* buf = XML_GetBuffer(p, kChunk);
        if (!buf) return 1;
        ssize_t n = ::read(STDIN_FILENO, buf, kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::perror("read");
            return 1;
        }
        if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) == XML_STATUS_ERROR) {
            std::fprintf(stderr, "xml_count: %s at line %lu\n", XML_ErrorString(XML_GetErrorCode(p)),
                         static_cast<unsigned long>(XML_GetCurrentLineNumber(p)));
            return 1;
        }
        if (n == 0) break;
    }
    XML_ParserFree(p);
    std::printf("elements %lld attributes %lld\n", counts.elements, counts.attributes);
    return 0;
}
