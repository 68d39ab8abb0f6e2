/*
 * Turns a path or bytes in memory into the text of one score XML document, without parsing the
 * score itself. Both ways into an archive end in a ZipHandle, and archive_score_text then picks
 * the entry and has read_entry unpack it under a size cap. The entry named by
 * META-INF/container.xml comes first; a search by file extension runs when the container yields no
 * name. Failures of the archive steps are thrown as MusicXmlError, and the handles release what is
 * open on the way out.
 */
#include "sheet/musicxml.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "engine/regular_file.h"
#include "sheet/musicxml_text.h"

namespace arvolin {

using namespace musicxml_detail;

namespace {

// zip_discard frees the archive without writing anything back, which suits one that is only read.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The message belongs to the zip_error_t, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// With the error_code overload a failing existence check does not throw: it returns false and is
// reported as "not found".
ZipHandle open_archive_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw MusicXmlError("MusicXML file not found: " + path.string());
    // Opened as a regular file first: a FIFO or device under an ".mxl" name would never end.
    const RegularFile file(path);
    if (!file.is_open()) throw MusicXmlError("Cannot read " + path.string() + ": " + file.error());
    // zip_fdopen takes over the descriptor it is given, so it gets a duplicate and `file` keeps
    // its own.
    const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw MusicXmlError("Cannot read " + path.string() + ": " + std::strerror(errno));
    int code = 0;
    zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &code);  // owns the descriptor once it succeeds
    if (!z) {
        ::close(fd);
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
            throw MusicXmlError("Compressed MusicXML is not a ZIP archive: " + path.string());
        }
        throw MusicXmlError("Cannot open compressed MusicXML " + path.string() + ": " + zip_error_text(code));
    }
    return ZipHandle(z);
}

// The 0 passed for freep means libzip neither copies nor frees the buffer: `bytes` must outlive
// the returned handle.
ZipHandle open_archive_bytes(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!src) {
        zip_error_fini(&error);
        throw MusicXmlError("Cannot read compressed MusicXML.");
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &error);
    if (!z) {
        const int code = zip_error_code_zip(&error);
        // The archive owns the source only once opening succeeds; after a failure it is still ours
        // to free. The code is taken out first because zip_error_fini clears the error.
        zip_source_free(src);
        zip_error_fini(&error);
        if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) {
            throw MusicXmlError("Compressed MusicXML is not a ZIP archive.");
        }
        throw MusicXmlError("Cannot open compressed MusicXML: " + zip_error_text(code));
    }
    zip_error_fini(&error);
    return ZipHandle(z);
}

// An entry read whole, refused when the directory or the data run past the cap.
std::string read_entry(zip_t* z, zip_int64_t index, std::uint64_t cap, const std::string& name) {
    const std::string too_large = "Compressed MusicXML entry " + name + " is too large (over " +
                                  std::to_string(cap >> 20) + " MB).";
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
        throw MusicXmlError("Cannot read compressed MusicXML entry " + name + ".");
    }
    // The directory's size is tested before anything is reserved, so a huge declared size costs no
    // memory. It may be absent or untrue, hence the second test while reading.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > cap) throw MusicXmlError(too_large);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0));
    if (!file) {
        throw MusicXmlError("Cannot read compressed MusicXML entry " + name + ": " + zip_strerror(z));
    }
    std::string data;
    if (st.valid & ZIP_STAT_SIZE) data.reserve(static_cast<std::size_t>(st.size));
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            throw MusicXmlError("Cannot read compressed MusicXML entry " + name + ": " +
                                zip_file_strerror(file.get()));
        }
        if (n == 0) break;
        // Tested before appending, so `data` never grows past the cap; an entry of exactly `cap`
        // bytes still passes.
        if (data.size() + static_cast<std::uint64_t>(n) > cap) throw MusicXmlError(too_large);
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// The container's first rootfile with a full path, visiting every element in document order
// without recursion (the container may be nested arbitrarily deep).
std::string container_rootfile(const pugi::xml_document& doc) {
    pugi::xml_node node = doc.first_child();
    while (node) {
        if (named(node, "rootfile")) {
            const char* path = node.attribute("full-path").value();
            // A rootfile with an empty or missing full-path is passed over and the walk goes on.
            if (path && *path) return path;
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling()) node = node.parent();
        // Climbing from the last element ends at a null node, which stops the outer loop. In
        // container > rootfiles > rootfile, the walk goes down twice, then climbs out past the
        // document.
        if (node) node = node.next_sibling();
    }
    return {};
}

std::string archive_score_text(zip_t* z) {
    std::string score_entry;
    const zip_int64_t container = zip_name_locate(z, "META-INF/container.xml", 0);
    if (container >= 0) {
        try {
            const std::string text = read_entry(z, container, MAX_MXL_CONTAINER_SIZE, "META-INF/container.xml");
            pugi::xml_document doc;
            // A container that does not parse leaves score_entry empty, which leads to the search
            // just as a missing one does.
            if (doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto)) {
                score_entry = container_rootfile(doc);
            }
        } catch (const MusicXmlError&) {
            // An unreadable container counts as none: the score entry is searched for below.
        }
    }
    zip_int64_t index = -1;
    if (!score_entry.empty()) {
        // A named entry must exist under exactly that name, case included; there is no falling
        // back to the search, which might pick a different score.
        index = zip_name_locate(z, score_entry.c_str(), 0);
        if (index < 0) {
            throw MusicXmlError("Compressed MusicXML names a score entry that does not exist: " +
                                clean_text(score_entry));
        }
    } else {
        const zip_int64_t count = zip_get_num_entries(z, 0);
        // The first match in archive order wins. Both endings are needed, since "a.musicxml" does
        // not end in ".xml". Any name ending in "container.xml" is skipped, in whatever folder it
        // lies.
        for (zip_int64_t i = 0; i < count && index < 0; ++i) {
            const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
            if (!name) continue;
            const std::string_view n = name;
            if ((ascii_ends_with_ignoring_case(n, ".musicxml") || ascii_ends_with_ignoring_case(n, ".xml")) &&
                !ascii_ends_with_ignoring_case(n, "container.xml")) {
                index = i;
                score_entry = name;
            }
        }
        if (index < 0) throw MusicXmlError(std::string(MXL_NO_SCORE_ERROR));
    }
    // The entry is read by index, so the cleaned name serves only the error messages.
    return read_entry(z, index, MAX_MUSICXML_SIZE, clean_text(score_entry));
}

}  // namespace

std::string mxl_score_text(std::string_view archive) {
    ZipHandle z = open_archive_bytes(archive);
    return archive_score_text(z.get());
}

std::string load_musicxml_text(const std::filesystem::path& filename) {
    // Made absolute first, so that messages show the full path even when a relative one was given.
    const std::filesystem::path path = std::filesystem::absolute(filename);
    if (is_mxl(path)) {
        ZipHandle z = open_archive_file(path);
        return archive_score_text(z.get());
    }
    return read_plain_file(path);
}

}  // namespace arvolin
