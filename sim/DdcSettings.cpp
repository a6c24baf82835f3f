/*
 * Turns the text of a controller's "config" object into the overrides that DdcModel lays over its
 * defaults. FromJson walks the fields, ParseId converts item keys to numbers, and a bad field, id
 * or value ends the parse with an exception whose message names the place.
 */
#include "sim/DdcSettings.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sim {

namespace {

// Base 0 lets the prefix choose the notation, so "0x018A" and "394" are the same item. Comparing
// used with the key's length rejects trailing characters, as in "0x018Ag".
uint16_t ParseId(const std::string& key)
{
    size_t used = 0;
    unsigned long v = 0;
    try {
        v = std::stoul(key, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != key.size() || v > 0xFFFF)
        throw std::runtime_error("\"config\".\"ddc\": \"" + key + "\" is not a 16-bit item id");
    return uint16_t(v);
}

} // namespace

DdcModelSettings DdcModelSettings::FromJson(const std::string& text)
{
    DdcModelSettings s;
    // No text means no overrides, so the variant's defaults apply unchanged.
    if (text.empty())
        return s;
    nlohmann::json j = nlohmann::json::parse(text);
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "ddc") {
            if (!it->is_object())
                throw std::runtime_error("\"config\".\"ddc\": expected an object");
            for (auto d = it->begin(); d != it->end(); ++d) {
                uint16_t id = ParseId(d.key());
                if (d->is_null()) {
                    // The key is stored without a value on purpose: DdcModel treats that as
                    // "removed", while a key that is missing leaves the default in place.
                    s.ddc[id] = std::nullopt;
                } else if (d->is_string()) {
                    Bytes data;
                    try {
                        data = ParseHex(d->get<std::string>());
                    } catch (const std::exception& e) {
                        // Adds the item's key to the message, since the hex parser does not know
                        // which item it was reading.
                        throw std::runtime_error("\"config\".\"ddc\".\"" + d.key() +
                                                 "\": " + e.what());
                    }
                    if (data.size() > 250)
                        throw std::runtime_error("\"config\".\"ddc\": item " + d.key() +
                                                 " holds more than 250 bytes");
                    // Two spellings of one id share this entry, and the one visited last wins.
                    s.ddc[id] = data;
                } else {
                    throw std::runtime_error("\"config\".\"ddc\".\"" + d.key() +
                                             "\": expected hex data or null");
                }
            }
        } else if (it.key() == "features") {
            if (!it->is_object())
                throw std::runtime_error("\"config\".\"features\": expected an object");
            for (auto f = it->begin(); f != it->end(); ++f) {
                if ((f.key() != "1" && f.key() != "2") || !f->is_number_unsigned() ||
                    f->get<uint64_t>() > 0xFF)
                    throw std::runtime_error("\"config\".\"features\": selectors \"1\" and "
                                             "\"2\", each a byte");
                // The checks above make both narrowings exact: the key is "1" or "2", so
                // subtracting '0' gives 1 or 2, and the value is at most 255.
                s.features[uint8_t(f.key()[0] - '0')] = uint8_t(f->get<uint64_t>());
            }
        } else if (it.key() != "comment") {
            // Unknown names are errors so that a misspelt field does not silently leave the
            // defaults in force; "comment" is the one name that is skipped.
            throw std::runtime_error("\"config\": unknown field \"" + it.key() + "\"");
        }
    }
    return s;
}

} // namespace sim
