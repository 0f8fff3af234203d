// UBX message names: read once from the name table file, they turn rule patterns such as
// UBX-NAV-PVT into the frame's first bytes.
#pragma once

#include <istream>
#include <map>
#include <string>

#include "trackfilter/trackfilter_export.h"

class hbq_ubx {
  public:
    static constexpr char kNamesPath[] = "/etc/ubx.txt";

    // Created on first use, which reads the name table file.
    HBQ_EXPORT static hbq_ubx* instance();

    HBQ_EXPORT void add_class(const std::string& name, const std::string& number);
    HBQ_EXPORT void add_id(const std::string& class_name, const std::string& name,
                           const std::string& number);
    // One character with the number's low byte, or "" for number 0 (also: unknown name).
    HBQ_EXPORT std::string get_class(const std::string& name);
    HBQ_EXPORT std::string get_id(const std::string& class_name, const std::string& name);
    // "UBX[-CLASS[-NAME]]" as bytes: sync bytes, class byte, message byte.
    HBQ_EXPORT std::string ubx_to_str(const std::string& name);
    HBQ_EXPORT bool is_ubx(const std::string& data, const std::string& class_name,
                           const std::string& name);

    // Reads name table lines; the first definition of a name wins.
    void load(std::istream& in);

    HBQ_EXPORT static hbq_ubx* inst_;

  private:
    std::map<std::string, int> classes_;
    std::map<std::string, std::map<std::string, int>> ids_;
};

HBQ_EXPORT hbq_ubx* dubx();
