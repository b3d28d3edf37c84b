// The text form of items: the reader (bounded, never past the given bytes)
// and the writer. The grammar is described in docs/item-text.md.

#include "Item.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace {

const char kHex[] = "0123456789abcdef";

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNumberChar(char c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// ---- writer ----

void WriteString(std::string &out, std::string_view s)
{
    out += '"';
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

void WriteReal(std::string &out, double v)
{
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    // The shortest text that reads back as exactly the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    out += text;
    if (text.find_first_of(".eE") == std::string_view::npos)
        out += ".0"; // keep it a real when read back
}

bool WriteItem(std::string &out, const CItem &item, int depth)
{
    switch (item.GetType()) {
    case NV_ITEM_STRING:
        WriteString(out, static_cast<const CStringItem &>(item).GetValue());
        return true;
    case NV_ITEM_INTEGER: {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<const CIntegerItem &>(item).GetValue());
        out.append(buf, res.ptr);
        return true;
    }
    case NV_ITEM_REAL:
        WriteReal(out, static_cast<const CRealItem &>(item).GetValue());
        return true;
    case NV_ITEM_BINARY:
        out += '<';
        for (BYTE b : static_cast<const CBinaryItem &>(item).GetValue()) {
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
        out += '>';
        return true;
    case NV_ITEM_KEYTREE: {
        if (depth >= NV_ITEM_MAX_DEPTH)
            return false;
        const auto &items = static_cast<const CKeyTree &>(item).Items();
        out += '{';
        bool first = true;
        for (const auto &[key, value] : items) {
            out += first ? " " : ", ";
            first = false;
            WriteString(out, key);
            out += " = ";
            if (!WriteItem(out, *value, depth + 1))
                return false;
        }
        out += items.empty() ? "}" : " }";
        return true;
    }
    case NV_ITEM_LIST: {
        if (depth >= NV_ITEM_MAX_DEPTH)
            return false;
        const auto &items = static_cast<const CItemList &>(item).Items();
        out += '[';
        bool first = true;
        for (const auto &value : items) {
            out += first ? " " : ", ";
            first = false;
            if (!WriteItem(out, *value, depth + 1))
                return false;
        }
        out += items.empty() ? "]" : " ]";
        return true;
    }
    }
    return false;
}

} // namespace

bool CItem::ToText(std::string &out) const
{
    out.clear();
    if (!WriteItem(out, *this, 0)) {
        out.clear();
        return false;
    }
    return true;
}

// ---- reader ----

class __attribute__((visibility("hidden"))) CItemTextReader
{
public:
    CItemTextReader(const char *p, size_t n) : m_begin(p), m_p(p), m_end(p + n) {}

    // One whole value, blanks allowed around it, nothing else.
    std::unique_ptr<CItem> ReadDocument()
    {
        SkipBlanks();
        std::unique_ptr<CItem> item = ReadValue(0);
        if (!item)
            return nullptr;
        SkipBlanks();
        if (m_p != m_end)
            return Fail("text after the end of the value");
        return item;
    }

    NvItemParseError Error() const { return {static_cast<size_t>(m_errorAt - m_begin), m_pszError}; }

    // Moves the parsed tree's entries into target (which must be empty).
    static void Adopt(CKeyTree &target, CKeyTree &source) { target.m_items.swap(source.m_items); }

private:
    std::nullptr_t Fail(const char *pszWhy)
    {
        if (!m_pszError) {
            m_pszError = pszWhy;
            m_errorAt = m_p;
        }
        return nullptr;
    }

    void SkipBlanks()
    {
        while (m_p != m_end && IsBlank(*m_p))
            ++m_p;
    }

    bool AtEnd() const { return m_p == m_end; }

    std::unique_ptr<CItem> ReadValue(int depth)
    {
        if (AtEnd())
            return Fail("the text ends where a value should begin");
        char c = *m_p;
        if (c == '{')
            return ReadTree(depth + 1);
        if (c == '[')
            return ReadList(depth + 1);
        if (c == '"') {
            std::string s;
            if (!ReadString(s))
                return nullptr;
            return std::make_unique<CStringItem>(s);
        }
        if (c == '<')
            return ReadBinary();
        if (c == '-' || c == 'i' || c == 'n' || (c >= '0' && c <= '9'))
            return ReadNumber();
        return Fail("unexpected character");
    }

    std::unique_ptr<CItem> ReadTree(int depth)
    {
        if (depth > NV_ITEM_MAX_DEPTH)
            return Fail("nested too deep");
        ++m_p; // '{'
        auto tree = std::make_unique<CKeyTree>();
        SkipBlanks();
        if (!AtEnd() && *m_p == '}') {
            ++m_p;
            return tree;
        }
        for (;;) {
            if (AtEnd())
                return Fail("the text ends inside a key tree");
            if (*m_p != '"')
                return Fail("a key must be a quoted string");
            const char *keyAt = m_p;
            std::string key;
            if (!ReadString(key))
                return nullptr;
            SkipBlanks();
            if (AtEnd())
                return Fail("the text ends before '='");
            if (*m_p != '=')
                return Fail("expected '=' after a key");
            ++m_p;
            SkipBlanks();
            std::unique_ptr<CItem> value = ReadValue(depth);
            if (!value)
                return nullptr;
            auto [it, inserted] = tree->m_items.try_emplace(std::move(key), std::move(value));
            if (!inserted) {
                m_p = keyAt;
                return Fail("duplicate key");
            }
            SkipBlanks();
            if (AtEnd())
                return Fail("the text ends inside a key tree");
            if (*m_p == '}') {
                ++m_p;
                return tree;
            }
            if (*m_p != ',')
                return Fail("expected ',' or '}'");
            ++m_p;
            SkipBlanks();
        }
    }

    std::unique_ptr<CItem> ReadList(int depth)
    {
        if (depth > NV_ITEM_MAX_DEPTH)
            return Fail("nested too deep");
        ++m_p; // '['
        auto list = std::make_unique<CItemList>();
        SkipBlanks();
        if (!AtEnd() && *m_p == ']') {
            ++m_p;
            return list;
        }
        for (;;) {
            std::unique_ptr<CItem> value = ReadValue(depth);
            if (!value)
                return nullptr;
            list->Add(value.release());
            SkipBlanks();
            if (AtEnd())
                return Fail("the text ends inside a list");
            if (*m_p == ']') {
                ++m_p;
                return list;
            }
            if (*m_p != ',')
                return Fail("expected ',' or ']'");
            ++m_p;
            SkipBlanks();
        }
    }

    bool ReadString(std::string &out)
    {
        ++m_p; // opening quote
        for (;;) {
            if (AtEnd()) {
                Fail("the text ends inside a string");
                return false;
            }
            unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c < 0x20) {
                Fail("control character in a string (write it as an escape)");
                return false;
            }
            if (c != '\\') {
                // Copy the plain run in one go.
                const char *run = m_p;
                while (m_p != m_end && *m_p != '"' && *m_p != '\\' && static_cast<unsigned char>(*m_p) >= 0x20)
                    ++m_p;
                out.append(run, m_p);
                continue;
            }
            ++m_p; // backslash
            if (AtEnd()) {
                Fail("the text ends inside an escape");
                return false;
            }
            char e = *m_p++;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                if (m_end - m_p < 2) {
                    Fail("the text ends inside an escape");
                    return false;
                }
                int hi = HexValue(m_p[0]), lo = HexValue(m_p[1]);
                if (hi < 0 || lo < 0) {
                    Fail("\\x needs two hexadecimal digits");
                    return false;
                }
                out += static_cast<char>(hi * 16 + lo);
                m_p += 2;
                break;
            }
            default:
                --m_p;
                Fail("unknown escape");
                return false;
            }
        }
    }

    std::unique_ptr<CItem> ReadBinary()
    {
        ++m_p; // '<'
        auto item = std::make_unique<CBinaryItem>();
        std::vector<BYTE> bytes;
        for (;;) {
            if (AtEnd())
                return Fail("the text ends inside binary data");
            if (*m_p == '>') {
                ++m_p;
                item->SetValue(bytes.data(), bytes.size());
                return item;
            }
            if (m_end - m_p < 2)
                return Fail("the text ends inside binary data");
            int hi = HexValue(m_p[0]), lo = HexValue(m_p[1]);
            if (hi < 0 || lo < 0)
                return Fail("binary data needs pairs of hexadecimal digits");
            bytes.push_back(static_cast<BYTE>(hi * 16 + lo));
            m_p += 2;
        }
    }

    bool TakeWord(const char *word)
    {
        size_t n = strlen(word);
        if (static_cast<size_t>(m_end - m_p) < n || memcmp(m_p, word, n) != 0)
            return false;
        // A word must not run on into more letters or digits.
        const char *after = m_p + n;
        if (after != m_end && (isalnum(static_cast<unsigned char>(*after)) || *after == '_'))
            return false;
        m_p = after;
        return true;
    }

    std::unique_ptr<CItem> ReadNumber()
    {
        const char *start = m_p;
        bool negative = *m_p == '-';
        const char *afterSign = m_p + (negative ? 1 : 0);
        if (afterSign != m_end && (*afterSign == 'i' || *afterSign == 'n')) {
            m_p = afterSign;
            if (TakeWord("inf"))
                return std::make_unique<CRealItem>(negative ? -HUGE_VAL : HUGE_VAL);
            if (TakeWord("nan"))
                return std::make_unique<CRealItem>(negative ? -std::nan("") : std::nan(""));
            m_p = start;
            return Fail("unexpected word");
        }
        const char *end = m_p;
        bool isReal = false;
        while (end != m_end && IsNumberChar(*end)) {
            if (*end == '.' || *end == 'e' || *end == 'E')
                isReal = true;
            ++end;
        }
        if (end != m_end && (isalpha(static_cast<unsigned char>(*end)) || *end == '_'))
            return Fail("malformed number");
        if (isReal) {
            double v = 0;
            auto res = std::from_chars(start, end, v);
            if (res.ec != std::errc() || res.ptr != end)
                return Fail(res.ec == std::errc::result_out_of_range ? "number out of range" : "malformed number");
            m_p = end;
            return std::make_unique<CRealItem>(v);
        }
        LONGLONG v = 0;
        auto res = std::from_chars(start, end, v);
        if (res.ec != std::errc() || res.ptr != end)
            return Fail(res.ec == std::errc::result_out_of_range ? "integer out of range" : "malformed number");
        m_p = end;
        return std::make_unique<CIntegerItem>(v);
    }

    const char *m_begin;
    const char *m_p;
    const char *m_end;
    const char *m_pszError = nullptr;
    const char *m_errorAt = nullptr;
};

namespace {

bool TextBounds(LPCSTR pszText, int nLength, size_t &n, NvItemParseError *pError)
{
    const char *pszWhy = nullptr;
    if (!pszText)
        pszWhy = "no text";
    else if (nLength < -1)
        pszWhy = "negative length";
    if (pszWhy) {
        if (pError)
            *pError = {0, pszWhy};
        return false;
    }
    n = nLength == -1 ? strlen(pszText) : static_cast<size_t>(nLength);
    return true;
}

} // namespace

CItem *CItem::Parse(LPCSTR pszText, int nLength, NvItemParseError *pError)
{
    size_t n = 0;
    if (!TextBounds(pszText, nLength, n, pError))
        return nullptr;
    CItemTextReader reader(pszText, n);
    std::unique_ptr<CItem> item = reader.ReadDocument();
    if (!item && pError)
        *pError = reader.Error();
    return item.release();
}

BOOL CKeyTree::FromString(LPCSTR pszText, int nLength, NvItemParseError *pError)
{
    m_items.clear();
    size_t n = 0;
    if (!TextBounds(pszText, nLength, n, pError))
        return FALSE;
    CItemTextReader reader(pszText, n);
    std::unique_ptr<CItem> item = reader.ReadDocument();
    if (!item) {
        if (pError)
            *pError = reader.Error();
        return FALSE;
    }
    if (item->GetType() != NV_ITEM_KEYTREE) {
        if (pError)
            *pError = {0, "the text is not a key tree"};
        return FALSE;
    }
    CItemTextReader::Adopt(*this, static_cast<CKeyTree &>(*item));
    return TRUE;
}
