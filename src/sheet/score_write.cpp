#include "sheet/score.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "engine/atomic_file.h"
#include "engine/fast_json.h"
#include "sheet/score_fields.h"

namespace arvolin {

using namespace score_detail;

namespace {

// ---- text ------------------------------------------------------------------------------------

// Writes a document's JSON text straight from the records, byte for byte as the ordered JSON
// value of score_to_json would dump it (indent 2 or compact, non-ASCII as escapes, invalid UTF-8
// replaced), without building that value.
//
// The text is written into `out`, which is grown in large steps and written through: the text
// written so far is its first size() bytes until finish() cuts it there. Beyond them the string
// keeps room for a few pieces of fixed size, which are copied whole and then partly taken back.

// Printable ASCII without quote or backslash, looked at eight bytes at a time: a byte below 0x20
// or above 0x7E, or one equal to '"' or '\\', sets the high bit of its lane in one of the tests
// (each exact for a lane whose byte is below 0x80, and a byte of 0x80 or above sets the first).
inline bool plain_text(std::string_view text) {
    constexpr std::uint64_t ONES = 0x0101010101010101ULL;
    constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, 8);
        const std::uint64_t above = w + ONES * (0x80 - 0x7F);  // lane >= 0x7F sets its high bit
        const std::uint64_t below = w - ONES * 0x20;             // lane < 0x20 borrows into it
        const std::uint64_t quote = w ^ (ONES * '"');
        const std::uint64_t slash = w ^ (ONES * '\\');
        const std::uint64_t bad =
            w | above | (below & ~w) | ((quote - ONES) & ~quote) | ((slash - ONES) & ~slash);
        if ((bad & HIGHS) != 0) return false;
    }
    for (; n > 0; --n, ++p) {
        const char c = *p;
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

// A record's own key as a pretty text writes it, `"name": `, in a piece of fixed size.
struct WrittenKey {
    static constexpr std::size_t PIECE = 32;
    char text[PIECE] = {};
    std::size_t size = 0;
};

template <std::size_t N>
struct WrittenKeys {
    WrittenKey keys[N];
    explicit WrittenKeys(const KeyList<N>& known) {
        for (std::size_t i = 0; i < N; ++i) {
            WrittenKey& k = keys[i];
            k.size = known[i].size() + 4;
            if (k.size > WrittenKey::PIECE) std::abort();  // the lists hold short names only
            k.text[0] = '"';
            std::memcpy(k.text + 1, known[i].data(), known[i].size());
            std::memcpy(k.text + 1 + known[i].size(), "\": ", 3);
        }
    }
};

constexpr char SPACES[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                             ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

class ScoreTextWriter {
public:
    ScoreTextWriter(std::string& out, bool pretty, ScoreTextGrowth* growth = nullptr)
        : out_(out), pretty_(pretty), growth_(growth), size_(out.size()) {}
    // Hands the text written so far to `drain` (after which it starts again) whenever it passes
    // `chunk` bytes between two records of a list.
    ScoreTextWriter(std::string& out, bool pretty, const ScoreTextSink& drain, std::size_t chunk)
        : out_(out), pretty_(pretty), drain_(&drain), chunk_(chunk), size_(out.size()) {}

    std::size_t size() const { return size_; }
    // The text as written: `out` holds it, and nothing more.
    void finish() {
        out_.resize(size_);
        data_ = out_.data();
        room_ = out_.size();
    }

    // One JSON object: keys are opened one at a time; close() ends it.
    class Object {
    public:
        Object(ScoreTextWriter& w, unsigned indent) : w_(w), indent_(indent) {}
        void key(std::string_view name) {
            open_key();
            w_.string(name);
            w_.put(w_.pretty_ ? std::string_view(": ") : std::string_view(":"));
        }
        // A key of the record's own list: plain ASCII, written as it is, with what opens it, in
        // pieces of fixed size.
        [[gnu::always_inline]] void known_key(const WrittenKey& key) {
            const bool pretty = w_.pretty_;
            const std::size_t spaces = pretty ? indent_ + 2 : 0;
            if (spaces > sizeof SPACES) {
                open_key();
                w_.put(std::string_view(key.text, pretty ? key.size : key.size - 1));
                return;
            }
            char* to = w_.room((pretty ? 2 : 1) + spaces + (pretty ? key.size : key.size - 1));
            *to++ = first_ ? '{' : ',';
            first_ = false;
            if (pretty) {
                *to++ = '\n';
                std::memcpy(to, SPACES, sizeof SPACES);
                to += spaces;
            }
            std::memcpy(to, key.text, WrittenKey::PIECE);
        }
        void close() {
            if (first_) {
                w_.put("{}");
                return;
            }
            if (w_.pretty_) {
                char* to = w_.room(1 + indent_);
                *to = '\n';
                std::memset(to + 1, ' ', indent_);
            }
            w_.put("}");
        }
        unsigned inner() const { return indent_ + 2; }

    private:
        void open_key() {
            if (first_) {
                w_.put(w_.pretty_ ? std::string_view("{\n") : std::string_view("{"));
                first_ = false;
            } else {
                w_.put(w_.pretty_ ? std::string_view(",\n") : std::string_view(","));
            }
            if (w_.pretty_) std::memset(w_.room(indent_ + 2), ' ', indent_ + 2);
        }

        ScoreTextWriter& w_;
        unsigned indent_;
        bool first_ = true;
    };

    template <typename T, typename F>
    void list(const std::vector<T>& items, unsigned indent, F record) {
        if (items.empty()) {
            put("[]");
            return;
        }
        bool first = true;
        for (const T& item : items) {
            // "[" or ",", then the item's line and indent.
            const std::size_t spaces = pretty_ ? indent + 2 : 0;
            char* to = room(1 + (pretty_ ? 1 : 0) + spaces);
            *to++ = first ? '[' : ',';
            first = false;
            if (pretty_) {
                *to++ = '\n';
                std::memset(to, ' ', spaces);
            }
            record(*this, item, indent + 2);
            if (drain_ && size_ >= chunk_) {
                (*drain_)(std::string_view(out_.data(), size_));
                size_ = 0;
            }
        }
        if (pretty_) {
            char* to = room(1 + indent);
            *to = '\n';
            std::memset(to + 1, ' ', indent);
        }
        put("]");
    }

    void whole(std::int64_t value) {
        constexpr std::size_t MOST = 24;
        char* to = room(MOST);
        const auto result = std::to_chars(to, to + MOST, value);
        size_ -= MOST - static_cast<std::size_t>(result.ptr - to);
    }
    // Bytes of the string kept beyond the text's end, for the pieces of fixed size.
    static constexpr std::size_t SLACK = 128;
    // Room for `size` more bytes at the end of the text, to be written through the pointer (and
    // SLACK bytes more that may be written but are not the text's).
    [[gnu::always_inline]] char* room(std::size_t size) {
        if (room_ - size_ < size + SLACK) grow(size);
        char* at = data_ + size_;
        size_ += size;
        return at;
    }
    // Grown by an eighth of what is written (at least 64 KB): the string pays its own growth a
    // few dozen times, not once for every key, and its capacity doubles when it is reached.
    [[gnu::noinline]] void grow(std::size_t size) {
        const std::size_t before = out_.size();
        const std::size_t capacity = out_.capacity();
        out_.resize(size_ + size + SLACK + std::max<std::size_t>(size_ / 8, std::size_t{1} << 16));
        if (growth_) {
            ++growth_->grows;
            growth_->bytes += out_.size() - before + (out_.capacity() != capacity ? before : 0);
        }
        data_ = out_.data();
        room_ = out_.size();
    }
    void put(std::string_view text) {
        if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
    }
    void real(double value) {
        if (!std::isfinite(value)) {
            null();
            return;
        }
        // A whole number below 10^15 (most beats and alterations) is written as its digits and
        // ".0", as the JSON library writes it.
        if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
            char* to = room(24);
            char* at = to;
            if (std::signbit(value)) *at++ = '-';
            at = std::to_chars(at, to + 22, static_cast<std::int64_t>(std::fabs(value))).ptr;
            *at++ = '.';
            *at++ = '0';
            size_ -= 24 - static_cast<std::size_t>(at - to);
            return;
        }
        constexpr std::size_t MOST = 64;
        char* to = room(MOST);
        char* end = nlohmann::detail::to_chars(to, to + MOST, value);
        size_ -= MOST - static_cast<std::size_t>(end - to);
    }
    void boolean(bool value) { put(value ? std::string_view("true") : std::string_view("false")); }
    void null() { put("null"); }
    void string(std::string_view text) {
        // Printable ASCII without quote or backslash stands as it is; anything else is escaped by
        // the JSON library itself.
        if (!plain_text(text)) {
            value(ScoreJson(std::string(text)), 0);
            return;
        }
        char* to = room(text.size() + 2);
        *to++ = '"';
        if (!text.empty()) std::memcpy(to, text.data(), text.size());
        to[text.size()] = '"';
    }
    // A file's path keeps its bytes, also those that are no UTF-8 (as surrogate escapes).
    void path(std::string_view text) {
        if (plain_text(text)) {
            string(text);
            return;
        }
        std::string escaped;
        append_json_string(escaped, text);
        put(escaped);
    }
    template <typename T>
    void optional_string(const std::optional<T>& v) {
        if (v) {
            string(*v);
        } else {
            null();
        }
    }
    void optional_whole(const std::optional<std::int64_t>& v) {
        if (v) {
            whole(*v);
        } else {
            null();
        }
    }
    // The JSON library writes into a string of its own, which is then copied in: the text's
    // buffer is never cut back to its size, so it only grows, geometrically, however many values
    // are written this way.
    void value(const ScoreJson& v, unsigned indent) {
        if (!serializer_) {
            serializer_.emplace(nlohmann::detail::output_adapter<char, std::string>(scratch_), ' ',
                                ScoreJson::error_handler_t::replace);
        }
        scratch_.clear();
        serializer_->dump(v, pretty_, true, 2, indent);
        put(scratch_);
    }

private:
    std::string& out_;
    bool pretty_;
    ScoreTextGrowth* growth_ = nullptr;
    const ScoreTextSink* drain_ = nullptr;
    std::size_t chunk_ = 0;
    std::size_t size_;
    char* data_ = out_.data();  // the string's bytes and their number
    std::size_t room_ = out_.size();
    std::string scratch_;  // one value as the JSON library writes it
    std::optional<nlohmann::detail::serializer<ScoreJson>> serializer_;
};

template <typename Record>
void write_record(ScoreTextWriter& w, const Record& r, unsigned indent);

// One field's value as a save writes it, by its kind.
template <typename Record, typename Member, typename Kind>
[[gnu::always_inline]] inline void write_field(ScoreTextWriter& w, const Field<Record, Member, Kind>& f,
                                               const Record& r, unsigned inner) {
    const Member& m = r.*f.member;
    if constexpr (std::is_same_v<Kind, kinds::Flag>) {
        w.boolean(m);
    } else if constexpr (std::is_same_v<Kind, kinds::Real>) {
        w.real(m);
    } else if constexpr (std::is_same_v<Kind, kinds::Path>) {
        w.path(m);
    } else if constexpr (std::is_same_v<Kind, kinds::OptionalPath>) {
        w.path(*m);
    } else if constexpr (std::is_same_v<Kind, kinds::Alter>) {
        if (r.alter_whole) {
            w.whole(safe_int(m));
        } else {
            w.real(m);
        }
    } else if constexpr (std::is_same_v<Kind, kinds::Records> || std::is_same_v<Kind, kinds::Notes>) {
        w.list(m, inner, write_record<typename Member::value_type>);
    } else if constexpr (std::is_same_v<Member, std::string>) {
        w.string(m);
    } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
        if (f.kind.missing == Missing::absent) {
            w.string(*m);
        } else {
            w.optional_string(m);
        }
    } else if constexpr (std::is_same_v<Member, std::optional<std::int64_t>>) {
        if (f.kind.missing == Missing::absent) {
            w.whole(*m);
        } else {
            w.optional_whole(m);
        }
    } else if constexpr (std::is_same_v<Member, std::optional<double>>) {
        if (m) {
            w.real(*m);
        } else {
            w.null();
        }
    } else {
        w.whole(m);
    }
}

// The keys of one record in the order a save writes them: the known keys the record holds, then
// its unknown keys; when a read order is kept, the keys of that order first.
template <typename Record>
void write_record(ScoreTextWriter& w, const Record& r, unsigned indent) {
    constexpr const auto& table = table_for<Record>();
    constexpr std::size_t N = table.size;
    static const WrittenKeys<N> written(table.keys);  // one list per kind of record
    ScoreTextWriter::Object o(w, indent);
    if (r.key_order.empty()) {
        // Key by key in the table's order, each field known where it is written.
        each_field(table, [&](const auto& f, auto i) {
            if (!present(f, r)) return;
            o.known_key(written.keys[i()]);
            write_field(w, f, r, o.inner());
        });
        for (auto it = r.extra.begin(); it != r.extra.end(); ++it) {
            o.key(it.key());
            w.value(it.value(), o.inner());
        }
        o.close();
        return;
    }
    bool done[N] = {};
    std::unordered_set<std::string_view> ordered;
    for (const std::string& key : r.key_order) {
        const int index = table.index(key);
        if (index >= 0) {
            if (done[index] || !present_at(r, index)) continue;
            done[index] = true;
            o.known_key(written.keys[index]);
            at_field(table, index, [&](const auto& f) { write_field(w, f, r, o.inner()); });
            continue;
        }
        const auto it = r.extra.find(key);
        if (it == r.extra.end() || !ordered.insert(it.key()).second) continue;
        o.key(it.key());
        w.value(it.value(), o.inner());
    }
    each_field(table, [&](const auto& f, auto i) {
        if (done[i()] || !present(f, r)) return;
        o.key(f.key);
        write_field(w, f, r, o.inner());
    });
    for (auto it = r.extra.begin(); it != r.extra.end(); ++it) {
        if (ordered.contains(it.key())) continue;
        o.key(it.key());
        w.value(it.value(), o.inner());
    }
    o.close();
}

void write_score(ScoreTextWriter& w, const ArvolinScore& s) { write_record(w, s, 0); }

std::string score_text(const ArvolinScore& score, bool pretty, ScoreTextGrowth* growth = nullptr) {
    std::string out;
    out.reserve(4096 + score.notes.size() * (pretty ? 1000 : 600));
    ScoreTextWriter w(out, pretty, growth);
    write_score(w, score);
    w.finish();
    return out;
}

}  // namespace

std::string score_json_text(const ArvolinScore& score) {
    std::string text = score_text(score, true);
    text += '\n';
    return text;
}

void write_score_json_text(const ArvolinScore& score, const ScoreTextSink& sink) {
    constexpr std::size_t CHUNK = std::size_t{1} << 20;
    std::string piece;
    piece.reserve(CHUNK + (CHUNK >> 2));
    ScoreTextWriter w(piece, true, sink, CHUNK);
    write_score(w, score);
    w.finish();
    piece += '\n';
    sink(piece);
}

std::string score_json_text(const ArvolinScore& score, ScoreTextGrowth& growth) {
    std::string text = score_text(score, true, &growth);
    text += '\n';
    return text;
}

std::string score_json_compact_text(const ArvolinScore& score) { return score_text(score, false); }

void save_arvolin_score(const ArvolinScore& score, const std::filesystem::path& filename) {
    // A score lives in a project folder: a symbolic link at its name is replaced, never written
    // through, and a folder that has gone (moved or removed while open) is not made again.
    AtomicFileWriter file(filename, {.create_folder = false, .plain_temporary_name = false, .follow_symlink = false});
    write_score_json_text(score, [&file](std::string_view piece) { file.write(piece); });
    file.commit();
}

}  // namespace arvolin
