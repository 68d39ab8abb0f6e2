#include "app/dialogs/tcl_file_names.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace arvolin {

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length (1 to 4) of the well-formed UTF-8 sequence at `s`, with its code point in `code`;
// 0 when the bytes there are no UTF-8; -1 when they begin a sequence that `available` cuts.
int utf8_sequence(const unsigned char* s, int available, std::uint32_t& code) {
    const unsigned char lead = s[0];
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    int length = 0;
    std::uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (i >= available) return -1;
        if (!continuation(s[i])) return 0;
        code = (code << 6) | (s[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

int put_three(std::uint32_t code, char* out) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
}

// A code point as Tcl holds it: NUL as C0 80, and beyond U+FFFF a surrogate pair when its
// characters are 16 bits wide.
int put_tcl(std::uint32_t code, char* out) {
    if (code == 0) {
        out[0] = static_cast<char>(0xC0);
        out[1] = static_cast<char>(0x80);
        return 2;
    }
    if (code < 0x80) {
        out[0] = static_cast<char>(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code >> 6));
        out[1] = static_cast<char>(0x80 | (code & 0x3F));
        return 2;
    }
    if (code <= 0xFFFF) return put_three(code, out);
#if TCL_UTF_MAX > 3
    out[0] = static_cast<char>(0xF0 | (code >> 18));
    out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (code & 0x3F));
    return 4;
#else
    const std::uint32_t offset = code - 0x10000;
    put_three(0xD800 + (offset >> 10), out);
    put_three(0xDC00 + (offset & 0x3FF), out + 3);
    return 6;
#endif
}

constexpr std::uint32_t ESCAPE_BASE = 0xDC00;  // a byte b that is no UTF-8 reads as U+DC00 + b

int bytes_to_tcl(ClientData, const char* src, int src_len, int flags, Tcl_EncodingState*, char* dst, int dst_len,
                 int* src_read, int* dst_wrote, int* dst_chars) {
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    // As Tcl's own converters do: one character past a limit asked for, and never a character
    // into the last TCL_UTF_MAX bytes. Tcl's channels size `dst_len` by that rule to learn how
    // many bytes make so many characters, so a line read with `gets` ends where it should.
    const int char_limit = (flags & TCL_ENCODING_CHAR_LIMIT) != 0 ? *dst_chars : INT_MAX;
    int read = 0, wrote = 0, chars = 0, result = TCL_OK;
    while (read < src_len && chars <= char_limit) {
        std::uint32_t code = 0;
        int length = utf8_sequence(in + read, src_len - read, code);
        if (length < 0) {
            if ((flags & TCL_ENCODING_END) == 0) {
                result = TCL_CONVERT_MULTIBYTE;
                break;
            }
            length = 0;
        }
        if (length == 0) {
            code = ESCAPE_BASE + in[read];
            length = 1;
        }
        char out[6];
        const int size = put_tcl(code, out);
        if (wrote > dst_len - TCL_UTF_MAX || wrote + size > dst_len) {
            result = TCL_CONVERT_NOSPACE;
            break;
        }
        std::memcpy(dst + wrote, out, static_cast<std::size_t>(size));
        wrote += size;
        read += length;
        chars += size == 6 ? 2 : 1;
    }
    *src_read = read;
    *dst_wrote = wrote;
    *dst_chars = chars;
    return result;
}

// The 16-bit unit of a three-byte sequence at `s`, or 0 when there is none.
std::uint32_t three_byte_unit(const unsigned char* s, int available) {
    if (available < 3 || (s[0] & 0xF0) != 0xE0 || !continuation(s[1]) || !continuation(s[2])) return 0;
    return (static_cast<std::uint32_t>(s[0] & 0x0F) << 12) | (static_cast<std::uint32_t>(s[1] & 0x3F) << 6) |
           (s[2] & 0x3F);
}

int tcl_to_bytes(ClientData, const char* src, int src_len, int flags, Tcl_EncodingState*, char* dst, int dst_len,
                 int* src_read, int* dst_wrote, int* dst_chars) {
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    const bool at_end = (flags & TCL_ENCODING_END) != 0;
    int read = 0, wrote = 0, chars = 0, result = TCL_OK;
    while (read < src_len) {
        const unsigned char lead = in[read];
        const int available = src_len - read;
        const int expected = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (expected > available && !at_end) {
            result = TCL_CONVERT_MULTIBYTE;
            break;
        }
        char out[4];
        int size = 0;
        int length = 1;
        const std::uint32_t unit = three_byte_unit(in + read, available);
        if (lead == 0xC0 && available >= 2 && in[read + 1] == 0x80) {
            out[0] = 0;  // Tcl's NUL
            size = 1;
            length = 2;
        } else if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (available < 6 && !at_end) {
                result = TCL_CONVERT_MULTIBYTE;
                break;
            }
            const std::uint32_t low = three_byte_unit(in + read + 3, available - 3);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                const std::uint32_t code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                out[0] = static_cast<char>(0xF0 | (code >> 18));
                out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out[3] = static_cast<char>(0x80 | (code & 0x3F));
                size = 4;
                length = 6;
            } else {
                std::memcpy(out, in + read, 3);
                size = length = 3;
            }
        } else if (unit >= ESCAPE_BASE + 0x80 && unit <= ESCAPE_BASE + 0xFF) {
            out[0] = static_cast<char>(unit - ESCAPE_BASE);
            size = 1;
            length = 3;
        } else {
            // Any other sequence as it stands; a stray byte alone.
            length = expected <= available ? expected : 1;
            for (int i = 1; i < length; ++i) {
                if (!continuation(in[read + i])) length = 1;
            }
            std::memcpy(out, in + read, static_cast<std::size_t>(length));
            size = length;
        }
        if (wrote > dst_len - TCL_UTF_MAX || wrote + size > dst_len) {
            result = TCL_CONVERT_NOSPACE;
            break;
        }
        std::memcpy(dst + wrote, out, static_cast<std::size_t>(size));
        wrote += size;
        read += length;
        ++chars;
    }
    *src_read = read;
    *dst_wrote = wrote;
    *dst_chars = chars;
    return result;
}

const Tcl_EncodingType FILE_NAME_ENCODING_TYPE = {
    TCL_FILE_NAME_ENCODING, bytes_to_tcl, tcl_to_bytes, nullptr, nullptr, 1,
};

Tcl_Encoding file_name_encoding() {
    Tcl_Encoding encoding = Tcl_GetEncoding(nullptr, TCL_FILE_NAME_ENCODING);
    return encoding != nullptr ? encoding : Tcl_CreateEncoding(&FILE_NAME_ENCODING_TYPE);
}

}  // namespace

void use_byte_exact_file_names() {
    Tcl_Encoding encoding = file_name_encoding();
    Tcl_SetSystemEncoding(nullptr, TCL_FILE_NAME_ENCODING);
    Tcl_FreeEncoding(encoding);
}

namespace {

// One conversion through the file-name encoding: Tcl's text to bytes or bytes to Tcl's text.
template <typename Convert>
std::string converted_file_name(std::string_view from, Convert convert) {
    Tcl_Encoding encoding = file_name_encoding();
    Tcl_DString converted;
    convert(encoding, from.data(), static_cast<int>(from.size()), &converted);
    std::string to(Tcl_DStringValue(&converted), static_cast<std::size_t>(Tcl_DStringLength(&converted)));
    Tcl_DStringFree(&converted);
    Tcl_FreeEncoding(encoding);
    return to;
}

}  // namespace

std::string file_name_bytes(std::string_view tcl_text) {
    return converted_file_name(tcl_text, Tcl_UtfToExternalDString);
}

std::string file_name_text(std::string_view bytes) {
    return converted_file_name(bytes, Tcl_ExternalToUtfDString);
}

}  // namespace arvolin
