// The configuration-file commands: the server's port, and registering the product
// and taking it away again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/profile_text.h"

namespace ulvane::config {

// The configuration's "DefaultPort" from its configuration file. A Failure saying why
// when there is no number to read (no file recorded, none there, no key, no integer).
std::int32_t cache_port(const std::string& configuration);

// Makes sure the file names the product's namespace and web application: rewrites
// the last entry for each, or adds one under the next free number. The file goes in
// place whole: a failure to write leaves it as it was. A key that cannot be numbered
// stops it with a Failure; an entry already written for the rule before stays written.
void update_cpf(const std::string& path);

// Removes every entry of the kind update_cpf maintains: in its section, under a key
// with its prefix, whose value's first field is its match, whoever wrote it; then each
// of those sections that holds nothing else. Other lines keep their keys and values.
// The file goes in place whole, as update_cpf's does; one that holds no such entry is
// not written at all, and a file that is not there is no failure: nothing is made.
void remove_cpf(const std::string& path);

// The entries remove_cpf would take away from the file, read through the profile
// functions (a file that cannot be read shows none): each section's in file order.
std::vector<ProfileEntry> product_entries(const std::string& path);

}  // namespace ulvane::config
