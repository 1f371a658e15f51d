#pragma once
// Local text embeddings: multilingual-e5-small (int8 ONNX export) run on this computer with ONNX
// Runtime, so that meaning search never sends message text anywhere.
//
// Files: HOME/models/e5/model.onnx and tokenizer.json, fetched once by `download` from the
// repository named in resources/models/e5.json (host MODELS_BASE_URL, revision E5_REVISION).
// The runtime library is loaded with dlopen on first need (ONNXRUNTIME_PATH, else beside the
// executable, else the npm package of the checkout), so start-up never depends on it.
//
// Vectors: DIM float32 values, unit length; questions are embedded as "query: <text>", stored
// texts as "passage: <text>". Without the runtime, the files or with a broken model, `available`
// is false and callers stay literal.
//
// Threads: everything here may be called from any thread. The model is loaded once, on first use,
// under std::call_once (a failed load is tried again on a later call once the files change); the
// one session is shared by every caller.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::embed {

namespace fs = std::filesystem;

inline constexpr int DIM = 384;
inline constexpr size_t MAX_TOKENS = 256;  // per text, special tokens included
inline constexpr size_t MAX_CHARS = 2000;  // code points of a text before tokenising
inline constexpr size_t BATCH = 64;        // texts per model run
inline constexpr int THREADS = 4;          // intra-op threads, at most the core count
inline constexpr const char* MODEL_FILE = "model.onnx";
inline constexpr const char* TOKENIZER_FILE = "tokenizer.json";
inline constexpr const char* DEFAULT_MODELS_BASE_URL = "https://huggingface.co";
#ifdef __APPLE__
inline constexpr const char* RUNTIME_LIB = "libonnxruntime.dylib";
#else
inline constexpr const char* RUNTIME_LIB = "libonnxruntime.so";
#endif
inline constexpr const char* RUNTIME_NPM_DIR = "node_modules/com.github.asus4.onnxruntime/Plugins/Linux/x64";

using Progress = std::function<void(const std::string&)>;

// HOME/models/e5.
fs::path model_dir();
// Both files exist.
bool ready();
// The runtime loads, both files exist and the last load of these files did not fail.
bool available();
// The runtime library file that would be loaded; nullopt when none is found.
std::optional<fs::path> find_runtime();

// Fetches the missing files (tokenizer first, then the model, each checked before it takes its
// name). `progress` gets "e5 <file>: <pct>%" as chunks arrive. Returns ready(). Throws on failure
// (nothing is fetched when the runtime is missing: a model could not be checked).
bool download(const Progress& progress = {});
// download() on a background thread unless one runs; its state is in status().
void start_download();

// n texts -> n × DIM floats, row-major; `kind` "query" or "passage". Texts are cut to MAX_CHARS
// code points (invalid UTF-8 replaced) and to MAX_TOKENS tokens. An empty list returns an empty
// matrix without loading anything. Throws when the model cannot be loaded or run.
std::vector<float> embed(const std::vector<std::string>& texts, std::string_view kind = "passage");

// {ready, available, runtime, active, file, done, total, error} (the caller adds index counts).
json status();

// Installs this module as the message index's embedder.
void install();

// The repository, revision and file list of resources/models/e5.json, with E5_REVISION applied.
struct Source {
  std::string repo, revision;
  std::vector<std::pair<std::string, std::string>> files;  // (path in the repository, local name)
};
Source source();
std::string file_url(const Source& s, const std::string& path);

namespace testing {
// Forgets the loaded model and any failed load (the runtime stays loaded).
void reset();
// Inference sessions created so far in this process.
int sessions_created();
// Sorting a call's texts by length before batching (on by default); for the benchmark.
void set_sort_by_length(bool on);
// Stall limit of downloads (0 restores the default).
void set_download_stall_timeout(double seconds);
// Waits until a start_download() thread ends; false on time-out.
bool wait_download(double seconds);
}  // namespace testing

}  // namespace kelvory::embed
