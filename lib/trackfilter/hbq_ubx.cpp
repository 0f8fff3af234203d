/*
 * Turns names of the form UBX-CLASS-ID into the first bytes of such a message: two sync bytes,
 * class, id. The first use of instance() fills the table from the file at kNamesPath, and
 * get_class() and get_id() look bytes up in it for ubx_to_str() and is_ubx(). Names are
 * lower-cased both when stored and when looked up, so case does not matter.
 */
#include "trackfilter/hbq_ubx.h"

#include <fstream>
#include <memory>
#include <vector>

#include "trackfilter/hbq_text.h"

namespace {

constexpr char kSync[] = "\xb5\x62";

bool is_hex_text(const std::string& text) {
    return text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

std::string low_byte(int number) {
    // 0 stands for "not found" and yields no byte at all; larger numbers keep their low eight
    // bits, 0x123 becoming 0x23.
    return number == 0 ? std::string() : std::string(1, static_cast<char>(number & 0xff));
}

// Frees the table when the library is unloaded.
std::unique_ptr<hbq_ubx> owner;

}  // namespace

hbq_ubx* hbq_ubx::inst_ = nullptr;

hbq_ubx* hbq_ubx::instance() {
    if (inst_ == nullptr) {
        owner = std::make_unique<hbq_ubx>();
        std::ifstream in(kNamesPath);
        // Without the file the table stays empty, and only numbers written as 0x.. can be
        // resolved.
        if (in)
            owner->load(in);
        // Set after loading, so an exception on the way leaves inst_ null and the next call starts
        // over.
        inst_ = owner.get();
    }
    return inst_;
}

hbq_ubx* dubx() {
    return hbq_ubx::instance();
}

void hbq_ubx::load(std::istream& in) {
    std::string line, current;
    // False until the first header with two words; entries ahead of it have no class and are
    // skipped.
    bool in_class = false;
    while (std::getline(in, line)) {
        // Must come before the header is cut, which drops the last character as the closing
        // bracket without looking at it.
        chopcrlf(line);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> pieces;
        if (line[0] == '[') {
            tokenize(line.substr(1, line.size() > 1 ? line.size() - 2 : 0), pieces, " ");
            if (pieces.size() == 2) {
                add_class(pieces[0], pieces[1]);
                current = pieces[0];
                in_class = true;
            }
        } else if (in_class) {
            tokenize(line, pieces, "=");
            if (pieces.size() == 2)
                add_id(current, pieces[0], pieces[1]);
        }
    }
}

void hbq_ubx::add_class(const std::string& name, const std::string& number) {
    // emplace keeps an existing entry, so the first definition of a name wins.
    classes_.emplace(mytolower(name), strton2(number));
}

void hbq_ubx::add_id(const std::string& class_name, const std::string& name,
                     const std::string& number) {
    ids_[mytolower(class_name)].emplace(mytolower(name), strton2(number));
}

std::string hbq_ubx::get_class(const std::string& name) {
    // A hexadecimal number is used directly and needs no table entry.
    if (is_hex_text(name))
        return low_byte(strton(name.substr(2), std::hex));
    const auto found = classes_.find(mytolower(name));
    return low_byte(found == classes_.end() ? 0 : found->second);
}

std::string hbq_ubx::get_id(const std::string& class_name, const std::string& name) {
    if (is_hex_text(name))
        return low_byte(strton(name.substr(2), std::hex));
    const auto names = ids_.find(mytolower(class_name));
    if (names == ids_.end())
        return {};
    const auto found = names->second.find(mytolower(name));
    return low_byte(found == names->second.end() ? 0 : found->second);
}

std::string hbq_ubx::ubx_to_str(const std::string& name) {
    std::vector<std::string> pieces;
    tokenize(name, pieces, "-");
    std::string bytes = kSync;
    // Word 0 is the "UBX" prefix. "UBX-0x06-0x01" becomes b5 62 06 01, while "UBX" alone gives
    // just the sync bytes and as a rule pattern fits messages of any class.
    if (pieces.size() > 1)
        bytes += get_class(pieces[1]);
    if (pieces.size() > 2)
        bytes += get_id(pieces[1], pieces[2]);
    return bytes;
}

bool hbq_ubx::is_ubx(const std::string& data, const std::string& class_name,
                     const std::string& name) {
    // Data shorter than two bytes compares unequal, so it is rejected here as well.
    if (data.compare(0, 2, kSync) != 0)
        return false;
    if (class_name.empty())
        return true;
    const std::string class_byte = get_class(class_name);
    // The class is the third byte. A name that cannot be resolved gives no byte and matches
    // nothing; the size is checked before the index is used.
    if (data.size() < 3 || class_byte.empty() || data[2] != class_byte[0])
        return false;
    if (name.empty())
        return true;
    const std::string id_byte = get_id(class_name, name);
    return data.size() >= 4 && !id_byte.empty() && data[3] == id_byte[0];
}
