#pragma once
// The "engine" connection of the registry turned into an analytics client, and its check.
#include <memory>
#include <string>

#include "agent/daa.h"
#include "connectors/registry.h"

namespace kelvory::connectors::engine {

struct Creds {
  std::string url, token;
};

// From the registry's secrets (url normalised, trimmed).
Creds creds();

// The connection's own token wins; without one the given provider (the Microsoft bearer, passed
// only while signed in) is used. No url or no provider at all: null.
std::shared_ptr<daa::Analytics> client(const Creds& c, const TokenProvider& token);
// No client: {ok: false, detail: "needs_token"}; otherwise the catalogue is read and
// {ok: true, detail: number of templates as text}. Request errors propagate.
json status(const Creds& c, const TokenProvider& token);

}  // namespace kelvory::connectors::engine
