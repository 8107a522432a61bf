/*
 * Converts a pairing to and from its invitation URL and its JSON record, and says in words why a
 * URL or a typed-in code is refused. Both URL readers get their name and value pairs from
 * queryItemsOf, which parses the text and checks scheme and host, and then pass hosts, port and
 * code to splitHosts, readPort and readCodeText. invitationProblem walks the fields in the order
 * of Pairing::fromURL, so its message names the first one that fails; a rule changed in one has to
 * change in the other.
 */
#include "kit/security/pairing.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "kit/security/uuid.h"
#include "kit/wire/base64.h"
#include "kit/wire/json.h"

namespace velloro {
namespace {

constexpr std::size_t kCodeSize = 32;

// Empty pieces are dropped: "a,,b," gives a and b, while "" and "," give no host at all, which the
// callers treat as a missing field.
std::vector<std::string> splitHosts(std::string_view joined) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    // Without a further comma, find returns npos and min turns it into the length; start then
    // becomes length + 1, which ends the loop.
    std::size_t end = std::min(joined.find(',', start), joined.size());
    if (end > start) hosts.emplace_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return hosts;
}

// Takes ASCII digits only, so "+80", "-1" and " 80" are refused, while "0080" reads as 80. The
// upper limit is inclusive: 65535 passes, 65536 does not, and a number too long for unsigned long
// comes back as an error from from_chars.
std::optional<std::uint16_t> readPort(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long value = 0;
  auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || ptr != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Hosts are trimmed with the first, codes with the second.
enum class Trim { whitespace, whitespaceAndNewlines };

bool isNewline(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The space separator category covers more than the ASCII space, for example the no-break space
// U+00A0. The tab is a control character and not in that category, so it is tested by itself.
bool isTrimmed(UChar32 c, Trim trim) {
  if (c == '\t' || u_charType(c) == U_SPACE_SEPARATOR) return true;
  return trim == Trim::whitespaceAndNewlines &&
         (isNewline(c) || u_charType(c) == U_LINE_SEPARATOR ||
          u_charType(c) == U_PARAGRAPH_SEPARATOR);
}

// Steps inwards from both ends by whole code points, so a multi-byte character is never cut.
// Malformed UTF-8 gives a negative code point, which stops the trimming and stays in the result.
std::string trimmed(std::string_view text, Trim trim) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !isTrimmed(c, trim)) break;
    begin = next;
  }
  int32_t end = length;
  // Bounded by begin, not by 0: for a text of nothing but blanks begin already equals length, and
  // the result is empty.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !isTrimmed(c, trim)) break;
    end = previous;
  }
  return std::string(text.substr(begin, end - begin));
}

struct QueryItem {
  std::string name;
  // Absent for a bare "d", but an empty string for "d=".
  std::optional<std::string> value;
};

// schemeAndHostOK tells the two kinds of failure apart: false when the text is no URI or has
// another scheme or host, true with no result when only the query could not be split.
std::optional<std::vector<QueryItem>> queryItemsOf(std::string_view url, bool& schemeAndHostOK) {
  schemeAndHostOK = false;
  UriUriA uri{};
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &errorPos) != URI_SUCCESS)
    return std::nullopt;
  // Frees the parsed members on every return below. Its text ranges point into url, so they are
  // copied into strings before they leave this function.
  std::unique_ptr<UriUriA, decltype(&uriFreeUriMembersA)> owner(&uri, &uriFreeUriMembersA);
  auto range = [](const UriTextRangeA& r) {
    return r.first ? std::string_view(r.first, static_cast<std::size_t>(r.afterLast - r.first))
                   : std::string_view();
  };
  // Compared byte for byte, so a scheme written in capitals does not match.
  schemeAndHostOK = uri.scheme.first && range(uri.scheme) == pairingURLScheme &&
                    uri.hostText.first && range(uri.hostText) == pairingURLHost;
  if (!schemeAndHostOK) return std::nullopt;
  std::vector<QueryItem> items;
  // A URL without a query is an empty list and not an error, so invitationProblem goes on to
  // report the missing id.
  if (!uri.query.first) return items;
  UriQueryListA* list = nullptr;
  int count = 0;
  // A "+" stays a "+": the invitation's values are percent-encoded, never form-encoded.
  if (uriDissectQueryMallocExA(&list, &count, uri.query.first, uri.query.afterLast, URI_FALSE,
                               URI_BR_DONT_TOUCH) != URI_SUCCESS)
    return std::nullopt;
  for (auto* item = list; item; item = item->next) {
    QueryItem q{item->key ? item->key : "", std::nullopt};
    if (item->value) q.value = item->value;
    items.push_back(std::move(q));
  }
  uriFreeQueryListA(list);
  return items;
}

// The first of several equal names wins: "id=a&id=b" gives a. Null means the name is absent, a
// pointer to an empty optional that it came without "="; the callers fold both into no value. The
// pointer lasts only as long as items.
const std::optional<std::string>* firstValue(const std::vector<QueryItem>& items,
                                             std::string_view name) {
  for (const auto& item : items)
    if (item.name == name) return &item.value;
  return nullptr;
}

}  // namespace

// 32 bytes make 44 Base64 characters, the last of them one "=", so 43 remain.
std::string codeText(BytesView key) {
  std::string text = base64Encode(key);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

// Undoes codeText: the alphabet is mapped back first, then 43 characters are padded to 44 for the
// decoder. Text that is already standard Base64 passes both steps unchanged.
std::optional<Bytes> readCodeText(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  while (standard.size() % 4 != 0) standard += '=';
  auto bytes = base64Decode(standard);
  if (!bytes || bytes->size() != kCodeSize) return std::nullopt;
  return bytes;
}

// A pairing without a device compares unequal, so it counts as stored.
bool isInvitation(const Pairing& pairing) {
  return pairing.device == pairingDeviceLabel;
}

std::string invitationURL(const Pairing& pairing) {
  std::string hosts;
  for (std::size_t i = 0; i < pairing.hosts.size(); ++i) {
    if (i) hosts += ',';
    hosts += pairing.hosts[i];
  }
  std::string port = std::to_string(pairing.port);
  std::string code = codeText(pairing.key);
  std::vector<std::pair<std::string, std::string>> values = {
      {"id", pairing.id}, {"n", pairing.name}, {"h", hosts}, {"p", port}, {"k", code}};
  // Has to be added before the list is built, because the list's nodes point into the strings held
  // by values.
  if (isInvitation(pairing)) values.emplace_back("d", "pair");
  std::vector<UriQueryListA> list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    list[i].key = values[i].first.c_str();
    list[i].value = values[i].second.c_str();
    list[i].next = i + 1 < values.size() ? &list[i + 1] : nullptr;
  }
  std::string url = std::string(pairingURLScheme) + "://" + std::string(pairingURLHost) + "?";
  char* query = nullptr;
  // The first URI_FALSE writes a space as %20 rather than "+", which queryItemsOf would read back
  // as a plus sign. The second leaves line breaks as they are.
  if (uriComposeQueryMallocExA(&query, list.data(), URI_FALSE, URI_FALSE) == URI_SUCCESS && query) {
    url += query;
    // The library allocated the text with malloc, so free releases it, not delete.
    free(query);
  }
  return url;
}

std::optional<Pairing> Pairing::fromURL(std::string_view url) {
  bool schemeAndHostOK = false;
  auto items = queryItemsOf(url, schemeAndHostOK);
  if (!items) return std::nullopt;
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto* v = firstValue(*items, name);
    return v ? *v : std::nullopt;
  };
  auto id = value("id");
  if (!id || id->empty()) return std::nullopt;
  auto h = value("h");
  if (!h) return std::nullopt;
  auto hosts = splitHosts(*h);
  if (hosts.empty()) return std::nullopt;
  auto p = value("p");
  auto port = p ? readPort(*p) : std::nullopt;
  if (!port) return std::nullopt;
  auto k = value("k");
  auto key = k ? readCodeText(*k) : std::nullopt;
  if (!key) return std::nullopt;
  Pairing pairing;
  pairing.id = std::move(*id);
  // Only an absent n gets the default name; "n=" keeps the empty one.
  pairing.name = value("n").value_or(std::string(defaultHostName));
  pairing.hosts = std::move(hosts);
  pairing.port = *port;
  pairing.key = std::move(*key);
  // The URL carries the short "pair" and the pairing the full label; invitationURL translates the
  // other way. Another value of d is ignored and leaves device absent.
  if (value("d") == "pair") pairing.device = std::string(pairingDeviceLabel);
  return pairing;
}

std::string invitationProblem(std::string_view url) {
  bool schemeAndHostOK = false;
  auto items = queryItemsOf(url, schemeAndHostOK);
  // Tested before items, since text that does not parse at all also leaves the flag false and gets
  // this message.
  if (!schemeAndHostOK) {
    return "it does not start with " + std::string(pairingURLScheme) + "://" +
           std::string(pairingURLHost) + "?";
  }
  if (!items) return "its query part cannot be read";
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    const auto* v = firstValue(*items, name);
    return v ? *v : std::nullopt;
  };
  auto id = value("id");
  if (!id || id->empty()) return "the host id (id=) is missing";
  auto h = value("h");
  if (!h || splitHosts(*h).empty()) return "the host addresses (h=) are missing";
  auto p = value("p");
  if (!p) return "the port (p=) is missing";
  if (!readPort(*p)) return "the port (p=" + *p + ") is not a number from 0 to 65535";
  auto k = value("k");
  if (!k) return "the code (k=) is missing";
  if (!readCodeText(*k)) return codeProblem(*k);
  // The one test that Pairing::fromURL does not make: it reads such a URL too, as a pairing
  // without a device.
  if (value("d") != "pair") return "it is a stored pairing, not an invitation (d=pair is missing)";
  return {};
}

std::string codeProblem(std::string_view text) {
  const std::string code = trimmed(text, Trim::whitespaceAndNewlines);
  if (code.empty()) return "the code is empty";
  const bool alphabet = std::all_of(code.begin(), code.end(), [](char c) {
    // The cast is needed because isalnum is undefined for a negative char.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '+' ||
           c == '/' || c == '=';
  });
  if (!alphabet)
    return "the code has characters that are not part of a code (A-Z, a-z, 0-9, - and _)";
  if (!readCodeText(code)) {
    return "the code has " + std::to_string(code.size()) + " characters; a code has 43";
  }
  return {};
}

// Blank hosts are skipped and the others keep their order, so {" a ", ""} gives just a.
std::optional<Pairing> Pairing::manual(std::string_view manualName,
                                       const std::vector<std::string>& hosts, std::uint16_t port,
                                       std::string_view codeText) {
  auto key = readCodeText(trimmed(codeText, Trim::whitespaceAndNewlines));
  if (!key) return std::nullopt;
  Pairing pairing;
  for (const auto& host : hosts) {
    auto h = trimmed(host, Trim::whitespace);
    if (!h.empty()) pairing.hosts.push_back(std::move(h));
  }
  if (pairing.hosts.empty()) return std::nullopt;
  // Typed-in fields carry no host id, so one is made up; entering the same fields twice gives two
  // different ids.
  pairing.id = "manual-" + newUUID();
  pairing.name = manualName.empty() ? std::string(defaultHostName) : std::string(manualName);
  pairing.port = port;
  pairing.key = std::move(*key);
  // Marks the result as an invitation for isInvitation, like d=pair in a URL.
  pairing.device = std::string(pairingDeviceLabel);
  return pairing;
}

// The member names here and in decodePairing must stay the same, or records already stored can no
// longer be read.
Bytes encodeJSON(const Pairing& pairing) {
  jsonconv::Value j = jsonconv::Value::object();
  j["id"] = pairing.id;
  j["name"] = pairing.name;
  j["hosts"] = jsonconv::stringsValue(pairing.hosts);
  j["port"] = pairing.port;
  j["key"] = jsonconv::bytesValue(pairing.key);
  jsonconv::putOptional(j, "device", pairing.device);
  return jsonconv::dump(j);
}

Expected<Pairing, std::string> decodePairing(BytesView json) {
  return jsonconv::decode(json, [](const jsonconv::Value& value) {
    const auto& o = jsonconv::object(value);
    Pairing pairing;
    pairing.id = jsonconv::required(o, "id", jsonconv::readString);
    pairing.name = jsonconv::required(o, "name", jsonconv::readString);
    pairing.hosts = jsonconv::required(o, "hosts", jsonconv::readStrings);
    pairing.port = jsonconv::required(o, "port", jsonconv::readUInt16);
    pairing.key = jsonconv::required(o, "key", jsonconv::readBytes);
    // The one optional member: without it device stays absent, and isInvitation is false for the
    // record.
    pairing.device = jsonconv::optional(o, "device", jsonconv::readString);
    return pairing;
  });
}

}  // namespace velloro
