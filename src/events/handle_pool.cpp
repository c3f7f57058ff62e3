#include "events/handle_pool.h"

#include <array>
#include <cstdio>

#include "base/hash.h"

namespace corvane::events::handle_pool {
namespace {

// The order is part of the handle format: reordering changes every handle ever written.
constexpr std::array<std::string_view, 130> kNames = {
    "ada",  "alan", "alba", "alex",  "amir", "andy", "anya", "aria", "arlo", "asha", "beau", "bex",  "bram",
    "cara", "carl", "cleo", "cody",  "cora", "dana", "dane", "dara", "dev",  "dina", "dora", "drew", "duke",
    "edie", "elia", "ella", "emil",  "enzo", "esme", "evan", "faye", "finn", "fia",  "gabe", "gail", "gem",
    "gia",  "gus",  "hana", "hank",  "hugo", "ida",  "igor", "ilan", "ines", "iris", "ivan", "ivy",  "jade",
    "jax",  "jess", "joan", "joey",  "jude", "juno", "kai",  "kara", "kit",  "kira", "lana", "lars", "leah",
    "lena", "leo",  "lila", "lior",  "liv",  "lola", "luca", "luka", "mae",  "mara", "mato", "max",  "mia",
    "milo", "mira", "mona", "nadia", "nash", "nell", "niko", "nina", "noa",  "nora", "odin", "ola",  "ollie",
    "oona", "opal", "oren", "otis",  "otto", "pia",  "quin", "rafa", "raj",  "ray",  "rena", "rex",  "rhea",
    "rico", "rosa", "ruby", "rune",  "sage", "saul", "sena", "shay", "sol",  "sven", "tara", "theo", "tess",
    "tobi", "tom",  "uma",  "vera",  "vlad", "wade", "wren", "yara", "yuki", "zane", "zara", "zeke", "zoe",
};

}  // namespace

std::string handle_for(std::string_view seed) {
  const std::uint64_t h = hash::fnv1a64(seed);
  const std::string_view name = kNames[h % kNames.size()];
  const unsigned number = static_cast<unsigned>((h / kNames.size()) % 100000);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05u", number);
  std::string out;
  out.reserve(name.size() + 6);
  out.append(name);
  out += '-';
  out.append(digits, 5);
  return out;
}

}  // namespace corvane::events::handle_pool
