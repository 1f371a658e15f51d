#pragma once
// The text tokenizer of the local embedding model, read from its `tokenizer.json`.
//
// Understood parts (anything else is refused by `load` with the unknown type named):
//   normalizer      Sequence, Precompiled (SentencePiece's character map, longest match first),
//                   NFKC, Replace (a string or a PCRE2 regex), Strip;
//   pre-tokenizer   Metaspace (also inside a Sequence, with WhitespaceSplit);
//   model           Unigram (Viterbi over the vocabulary; characters no piece covers become
//                   `unk_id`, a run of them one token);
//   post-processor  TemplateProcessing (single sequence) or RobertaProcessing.
//
// Special tokens of the vocabulary are never matched inside text. Invalid UTF-8 is replaced with
// U+FFFD before anything else. A loaded tokenizer is immutable and safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::tokenizer {

namespace fs = std::filesystem;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Token ids of one text with the post-processor's special tokens, cut to `max_tokens` in all
  // (the text's own tokens are cut; the closing special token stays last). 0 = no limit.
  virtual std::vector<std::int64_t> encode(std::string_view text, size_t max_tokens = 0) const = 0;
  // The text after the normalizer and the pre-tokenizer, as the pieces the model sees.
  virtual std::vector<std::string> pre_tokenize(std::string_view text) const = 0;
  virtual size_t vocab_size() const = 0;
  virtual std::int64_t pad_id() const = 0;
};

// Parses a tokenizer description. Throws ValueError naming the first unknown part type
// ("unknown normalizer type: BertNormalizer") or malformed field.
std::shared_ptr<const Tokenizer> parse(const json& def);
// Reads and parses `tokenizer.json`. Throws IoError or ValueError.
std::shared_ptr<const Tokenizer> load(const fs::path& file);

}  // namespace kelvory::tokenizer
