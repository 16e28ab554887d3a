/*
 * Builds a .tar.gz in memory and reads one back, and replaces e-mail addresses with hash tags. Add
 * collects files, Encode lays each out as a header block plus padded data and compresses the
 * whole, and WriteTo saves the result. Decode undoes the same layout, so the header offsets and
 * block rounding on both sides must agree. HideEmails is separate from Bundle: Add stores its data
 * as given, so callers apply it beforehand.
 */
#include "pkg/diagbundle/diagbundle.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <regex>

namespace zelvorant::diagbundle {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kNameMax = 100;
constexpr char kErrGzip[] = "compress the bundle: %s";
constexpr char kErrNotGzip[] = "read the bundle: %s";
constexpr char kErrTar[] = "read the bundle: damaged archive";

// width - 1 octal digits, zero-padded, and a NUL, as ustar asks (a larger value keeps its low digits).
void putOctal(char* field, size_t width, uint64_t value) {
  // Fills from the right, three bits per digit: width 8 and value 0600 give "0000600" and the NUL.
  for (size_t i = width - 1; i > 0; --i) {
    field[i - 1] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

std::string header(const std::string& name, size_t size, int64_t mtime) {
  std::string h(kBlock, '\0');
  // A name of exactly 100 bytes fills the field with no NUL after it, which is why Decode bounds
  // its search with strnlen.
  std::memcpy(&h[0], name.data(), std::min(name.size(), kNameMax));
  putOctal(&h[100], 8, 0600);
  putOctal(&h[108], 8, 0);
  putOctal(&h[116], 8, 0);
  putOctal(&h[124], 12, size);
  putOctal(&h[136], 12, static_cast<uint64_t>(mtime < 0 ? 0 : mtime));
  h[156] = '0';
  // Six bytes take in the NUL that ends the magic; the version "00" after it has none.
  std::memcpy(&h[257], "ustar", 6);
  std::memcpy(&h[263], "00", 2);
  // The checksum counts its own field as eight blanks.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Must come last, as the sum covers every other field. Six digits are enough: 512 bytes of 255
  // add up to 130560, octal 377000.
  putOctal(&h[148], 7, sum);
  h[155] = ' ';
  return h;
}

// Stops at the first byte that is not an octal digit, normally the closing NUL; a field that
// starts with such a byte reads as 0.
uint64_t readOctal(std::string_view field) {
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

// Files keep the order they were added in, and a repeated name becomes a second entry.
void Bundle::Add(const std::string& name, std::string data) { files_.emplace_back(name, std::move(data)); }

core::Result<std::string> Bundle::Encode() const {
  std::string tar;
  for (const auto& [name, data] : files_) {
    tar += header(folder_ + "/" + name, data.size(), mtime_);
    tar += data;
    // The outer remainder keeps full blocks from gaining an extra one: 21 bytes get 491 of
    // padding, 512 and 0 get none.
    tar.append((kBlock - data.size() % kBlock) % kBlock, '\0');
  }
  // Two zero blocks mark the end of a tar archive; Decode stops at the first.
  tar.append(2 * kBlock, '\0');

  z_stream zs{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::Errorf(kErrGzip, "zlib would not start");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete;
  // the string is cut to the real length afterwards.
  std::string out(deflateBound(&zs, static_cast<uLong>(tar.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(tar.data());
  zs.avail_in = static_cast<uInt>(tar.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Errorf(kErrGzip, "zlib stopped early");
  return out;
}

core::Result<void> Bundle::WriteTo(const std::string& path) const {
  auto data = Encode();
  if (!data.ok()) return data.error();
  return core::WriteFileAtomic(path, *data, 0600);
}

std::string HashTag(std::string_view secret) {
  std::string key = core::ToLowerUnicode(core::TrimSpace(secret));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned i = 0; i < 6 && i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string HideEmails(std::string_view text) {
  // The domain needs no dot, so "user@host" matches too. A dot counts only with a character after
  // it, so the full stop in "bob@host." stays in the text.
  static const std::regex kEmail(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*)");
  // The matches and last are iterators into this copy, so it must stay unchanged until the final
  // append.
  std::string in(text), out;
  auto last = in.cbegin();
  for (std::sregex_iterator it(in.begin(), in.end(), kEmail), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    out += "<email " + HashTag((*it)[0].str()) + ">";
    last = (*it)[0].second;
  }
  out.append(last, in.cend());
  return out;
}

core::Result<std::vector<std::pair<std::string, std::string>>> Decode(std::string_view targz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return core::Errorf(kErrNotGzip, "zlib would not start");
  std::string tar;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(targz.data()));
  zs.avail_in = static_cast<uInt>(targz.size());
  char buf[65536];
  int rc = Z_OK;
  // Ends on anything but Z_OK: Z_STREAM_END is success, while cut or empty input runs out of
  // progress and becomes the error below.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    tar.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Errorf(kErrNotGzip, "not a gzip stream");
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t pos = 0; pos + kBlock <= tar.size();) {
    std::string_view h(tar.data() + pos, kBlock);
    if (h[0] == '\0') break;
    std::string name(h.substr(0, kNameMax).data(), strnlen(h.data(), kNameMax));
    uint64_t size = readOctal(h.substr(124, 12));
    pos += kBlock;
    // The size comes from the archive, so it is checked before the data is taken; 12 octal digits
    // hold at most 36 bits, so the sum cannot wrap.
    if (pos + size > tar.size()) return core::Error::New(kErrTar);
    files.emplace_back(std::move(name), tar.substr(pos, size));
    // Rounds up to whole blocks: 70006 bytes advance by 137 blocks, 70144 bytes; an empty file
    // advances by none.
    pos += (size + kBlock - 1) / kBlock * kBlock;
  }
  return files;
}

}  // namespace zelvorant::diagbundle
