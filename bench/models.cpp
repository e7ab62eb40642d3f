// Local model figures: the GGUF header read of a 4 GB model file (sparse, with a real header and the 32,000-token
// vocabulary), and the time from starting llama-server on the tiny test model until it answers /health.
//   bench-models [header reads] [server starts]
#include "models/gguf.hpp"
#include "models/server.hpp"

#include "fixtures.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace plenk::models;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %9.3f ms   min %9.3f   max %9.3f   (n=%zu)\n", what, ms[ms.size() / 2], ms.front(), ms.back(),
                ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::atoi(argv[1]) : 200;
    const int starts = argc > 2 ? std::atoi(argv[2]) : 5;
    const auto vocab = test::llama_vocab();
    const auto server = test::llama_server();
    if (!vocab || !server) {
        std::fprintf(stderr, "llama-server is not built here; run scripts/dev.sh setup first\n");
        return 1;
    }
    test::TempDir dir;
    const fs::path tiny = dir / "tiny.gguf";
    test::write_tiny_model(tiny, *vocab);

    // The header read of a 4 GB file: the tiny model's header and tensors, grown sparse to 4 GB.
    const fs::path big = dir / "big.gguf";
    fs::copy_file(tiny, big);
    fs::resize_file(big, 4ULL << 30);
    std::vector<double> header_ms;
    for (int i = 0; i < reads; ++i) {
        const auto t0 = Clock::now();
        auto meta = gguf::read_meta(big);
        header_ms.push_back(ms_since(t0));
        if (!meta) {
            std::fprintf(stderr, "read failed: %s\n", meta.error().text().c_str());
            return 1;
        }
    }
    report("GGUF header of a 4 GB file (target < 10 ms)", header_ms);

    // From start to ready: spawn, load, and the first 2xx from /health, polled every 10 ms.
    ::setenv("PLENK_LLAMA_SERVER", server->c_str(), 1);
    const InstalledModel model = store::make("tiny", "Tiny", tiny, std::nullopt);
    std::vector<double> ready_ms, stop_ms;
    for (int i = 0; i < starts; ++i) {
        const auto t0 = Clock::now();
        auto s = LlamaServer::start(model, 4096, KvCacheType::Q8_0);
        if (!s) {
            std::fprintf(stderr, "start failed: %s\n", s.error().c_str());
            return 1;
        }
        ServerState st = s->state();
        while (st.kind == ServerState::Kind::Starting && ms_since(t0) < 120000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            st = s->state();
        }
        if (st.kind != ServerState::Kind::Ready) {
            std::fprintf(stderr, "server did not become ready: %s\n", st.debug_text().c_str());
            return 1;
        }
        ready_ms.push_back(ms_since(t0));
        const auto t1 = Clock::now();
        s->stop();
        stop_ms.push_back(ms_since(t1));
    }
    report("llama-server start to ready (tiny model)", ready_ms);
    report("llama-server stop", stop_ms);
    return 0;
}
