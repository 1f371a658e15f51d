#pragma once
// Voice notes to text (ffmpeg + whisper-cli), text on pictures (tesseract), the speech model
// download, and the lookup of the programs that come with the application. Everything runs
// locally; results are cached on disk by a key the caller chooses.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::transcribe {

namespace fs = std::filesystem;

inline constexpr const char* MODEL_NAME = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr std::uint64_t MODEL_SIZE = 574041195;
// The model's repository on the download host; the host itself is the setting MODELS_BASE_URL.
inline constexpr const char* MODEL_REPO = "ggerganov/whisper.cpp";
inline constexpr const char* DEFAULT_MODELS_BASE_URL = "https://huggingface.co";
inline constexpr const char* USER_AGENT = "KelvoryAssistant";
inline constexpr std::size_t DOWNLOAD_CHUNK = 1u << 20;
inline constexpr double DOWNLOAD_STALL_TIMEOUT = 60;   // seconds without a byte
inline constexpr double VOICE_TIMEOUT = 600;           // recognition
inline constexpr double CONVERT_AUDIO_TIMEOUT = 300;   // ffmpeg to 16 kHz mono WAV
inline constexpr double OCR_TIMEOUT = 120;             // one tesseract run
inline constexpr double IMAGE_CONVERT_TIMEOUT = 60;    // picture to PNG
inline constexpr double CPU_QUERY_TIMEOUT = 5;
inline constexpr const char* DEFAULT_OCR_LANGS = "heb+rus+eng";

// Transcription settings {bin, ffmpeg, model} (absolute paths), or nullopt when whisper-cli or
// ffmpeg cannot be found. The `whisper` key of the configuration may set any of the three; a
// relative model path is taken relative to the data home. The model path is returned even when
// the file is not downloaded yet.
std::optional<json> resolve(const json& cfg);

// Installs resolve() as the resolver behind config::whisper(cfg). Called once at start.
void install();

// Settings exist and the program, the converter and the model files all exist.
bool available(const std::optional<json>& settings);

// {binaries, model, model_path, active, done, total, error, partial} for GET /api/whisper;
// `partial`: bytes of an interrupted download that the next one resumes from.
json status(const std::optional<json>& settings);

// Starts the speech model download on a background thread (nothing when one is running) for
// POST /api/whisper/download. Throws ValueError "no_whisper" when settings are absent.
void download_model(const std::optional<json>& settings);

// The download URL: MODELS_BASE_URL (effective environment) + repository path + file name.
std::string model_url();

// Transcript of a voice note (cached under VOICE_CACHE/<key>.txt), or nullopt when there is no
// text, the file or the programs are missing, or recognition failed, timed out or was stopped.
// Failed, timed-out and stopped runs cache nothing.
std::optional<std::string> voice(const fs::path& src, const std::string& cache_key,
                                 const std::optional<json>& settings,
                                 const std::function<bool()>& cancelled = {});

// Same, for a recording that must not fail silently (dictation): nullopt only when the file or
// the speech settings are missing or nothing was said; a failed conversion or recognition
// throws IoError, a time-out Timeout, a missing program NotFound.
std::optional<std::string> voice_or_throw(const fs::path& src, const std::string& cache_key,
                                          const std::optional<json>& settings);

// An OCR text (possibly empty) is cached under the key.
bool ocr_cached(const std::string& cache_key);

// Text on a picture (cached under OCR_CACHE/<key>.txt), or nullopt when nothing was recognised,
// tesseract or the file is missing, or the picture could not be read. A time-out also gives
// nullopt (and caches nothing, so a later call tries again): one picture never fails a fetch.
std::optional<std::string> ocr(const fs::path& src, const std::string& cache_key);

// Same, but a run over the OCR time limit throws Timeout (the read-attachment tool reports it per
// file, the attachment index retries later).
std::optional<std::string> ocr_or_throw(const fs::path& src, const std::string& cache_key);

// A program by name: the application's own bin folder first, then the system's programs.
std::optional<fs::path> find_program(const std::string& name);

// The ggml CPU backend for whisper-cli: among `candidates` (file names or paths, any order) the
// one matching the processor brand ("Apple M3 Pro" → apple_m2_m3); nullopt when none.
std::optional<std::string> choose_backend(std::vector<std::string> candidates, std::string_view cpu_brand);

// The processor brand (empty when unknown); read once per run.
std::string cpu_brand();

// The cache file for a key in a cache folder. Keys that are not plain file names (a slash, a
// leading dot, control bytes) are replaced by a digest, so no key leaves the folder.
fs::path cache_file(const fs::path& dir, const std::string& key);

namespace testing {
// Shortens the recognition time limit (seconds; 0 restores the default).
void set_voice_timeout(double seconds);
// Shortens the OCR time limit (seconds; 0 restores the default).
void set_ocr_timeout(double seconds);
// Shortens the stall limit of the model download (seconds; 0 restores the default).
void set_download_stall_timeout(double seconds);
// Waits until no download is active (up to `seconds`); true when none is.
bool wait_download(double seconds);
}  // namespace testing

}  // namespace kelvory::transcribe
