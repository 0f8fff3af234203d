// Replays a fuzz target's seed corpus, then a bounded number of deterministic mutations of it, so
// CI exercises every parser under the sanitizers without libFuzzer.
// Usage: TARGET CORPUS_DIR [MUTATIONS]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Runs each corpus file and one added empty input through the linked target, then runs mutants
// built from the same list. One fixed-seed generator, passed by reference, makes all the random
// choices, so a sequence repeats only for the same corpus in the same order. The driver judges no
// result itself: a failing check in the target ends the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Bounds mutants only; corpus files are run at their full size.
constexpr size_t kMaxInputBytes = 64 * 1024;
constexpr uint32_t kSeed = 0x7a2b1c;

using Input = std::vector<uint8_t>;

std::vector<Input> load_corpus(const std::filesystem::path& dir) {
    std::vector<Input> corpus;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return corpus;
}

void run(const Input& input) {
    // For an empty input data() may be null, so a target has to go by the size.
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

Input mutate(const Input& base, const std::vector<Input>& corpus, std::mt19937& rng) {
    Input out = base;
    // One to four changes are stacked on the same copy.
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int s = 0; s < steps; ++s) {
        switch (rng() % 6) {
            case 0:  // flip a bit
                // The emptiness checks here and below also keep rng() % out.size() from dividing
                // by zero.
                if (!out.empty())
                    out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // random byte
                if (!out.empty())
                    out[rng() % out.size()] = static_cast<uint8_t>(rng());
                break;
            case 2:  // insert bytes
                // Inserts one to eight copies of a single byte. The position may equal the size,
                // so appending and filling an empty input both work. The result can pass the limit
                // by up to seven bytes, which the final trim removes.
                if (out.size() < kMaxInputBytes)
                    out.insert(out.begin() + static_cast<long>(rng() % (out.size() + 1)),
                               1 + rng() % 8, static_cast<uint8_t>(rng()));
                break;
            case 3:  // erase a range
                if (!out.empty()) {
                    const size_t at = rng() % out.size();
                    // Keeps the range inside the input: with 10 bytes and at = 7, n is 1 to 3.
                    const size_t n = 1 + rng() % (out.size() - at);
                    out.erase(out.begin() + static_cast<long>(at),
                              out.begin() + static_cast<long>(at + n));
                }
                break;
            case 4:  // interesting values
                if (!out.empty()) {
                    static const uint8_t kValues[] = {0, 0xff, 0x7f, 0x80, 1, '\n', '\r', '"'};
                    out[rng() % out.size()] = kValues[rng() % sizeof kValues];
                }
                break;
            default:  // splice with another corpus entry
                if (!corpus.empty()) {
                    const Input& other = corpus[rng() % corpus.size()];
                    // Keeps the first cut bytes and appends the other entry's tail: cut 4, then a
                    // 6-byte entry from 2, gives 8 bytes. An empty entry just truncates.
                    const size_t cut = out.empty() ? 0 : rng() % out.size();
                    out.resize(cut);
                    const size_t from = other.empty() ? 0 : rng() % other.size();
                    out.insert(out.end(), other.begin() + static_cast<long>(from), other.end());
                }
                break;
        }
    }
    if (out.size() > kMaxInputBytes)
        out.resize(kMaxInputBytes);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR [MUTATIONS]\n", argv[0]);
        return 2;
    }
    // Text that is no number parses as 0, and then only the corpus is run.
    const long mutations = argc > 2 ? strtol(argv[2], nullptr, 10) : 10000;
    std::vector<Input> corpus;
    try {
        corpus = load_corpus(argv[1]);
    } catch (const std::filesystem::filesystem_error& e) {
        fprintf(stderr, "cannot read corpus %s: %s\n", argv[1], e.what());
        return 2;
    }
    // Also guarantees that the corpus is not empty, which the modulo in the mutation loop relies
    // on.
    corpus.push_back({});
    for (const auto& input : corpus)
        run(input);
    std::mt19937 rng(kSeed);
    for (long i = 0; i < mutations; ++i)
        run(mutate(corpus[rng() % corpus.size()], corpus, rng));
    printf("%zu seeds and %ld mutations run\n", corpus.size(), mutations);
    return 0;
}
