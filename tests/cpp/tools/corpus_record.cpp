// SPDX-License-Identifier: MIT
// Writes the corpus digests: the payload and pixel file, and the container
// file of the linked libzstd. Run by `make corpus`; commit what it writes only
// when a change is meant to alter the bytes.
#include <cstdio>
#include <fstream>

#include "corpus.hpp"

int main() {
    namespace corpus = codec_test::corpus;
    corpus::Images images;
    std::ofstream payloads(corpus::payload_file());
    std::ofstream containers(corpus::container_file());
    std::size_t count = 0;
    for (quor::v2::CodecMode codec : corpus::kCodecs) {
        for (const corpus::Case& c : corpus::cases_for(images, codec)) {
            const corpus::Digests d = corpus::digests_of(c);
            payloads << c.id << ' ' << d.payloads << ' ' << d.pixels << '\n';
            containers << c.id << ' ' << d.container << '\n';
            ++count;
        }
    }
    std::printf("%zu cases; wrote %s and %s\n", count, corpus::payload_file().c_str(),
                corpus::container_file().c_str());
    return payloads && containers ? 0 : 1;
}
