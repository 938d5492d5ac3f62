#pragma once

// Per-thread least-recently-used cache of cuDNN execution plans and graphs.
//
// The backend-API convolutions search a plan, and the attention operators
// build a graph, for every new problem, which is slow; these caches keep
// what was built, keyed by the byte-wise keys of cudnn_utils.h.  The size
// limit comes from TORCH_CUDNN_V8_API_LRU_CACHE_LIMIT (getLRUCacheLimit):
// negative means no caching, 0 no limit (and no recency bookkeeping), a
// positive value the most entries per cache.  Instances are thread-local
// and unlocked.

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

#include <c10/util/Exception.h>

#include "cuda/cudnn_utils.h"

namespace quorlin {
namespace cuda {
namespace cudnn {

// Internal linkage: the legacy back end has a different cache of the same
// name, and each unit that includes this header owns its instances.
namespace {

// Plans or graphs `T` by key `KeyType`: `engine_cache_order` lists the keys
// from the least (front) to the most recently used (back); `engine_cache`
// maps each key to its value and its node in that list.  `lru_cache_limit`
// is the entry limit (the tests give their own).
template <typename T, typename KeyType>
struct BenchmarkCache {
  using Order = std::list<KeyType>;

  explicit BenchmarkCache(int limit = getLRUCacheLimit()) : lru_cache_limit(limit) {}

  const int lru_cache_limit;
  Order engine_cache_order;
  std::unordered_map<KeyType, std::pair<T, typename Order::iterator>, ParamsWrapperHash<KeyType>> engine_cache;

  // The value cached for `key`, or null.  With a positive limit a hit makes
  // `key` the most recently used.  The pointer is valid until the next call
  // on this cache.
  T* find(const KeyType& key) {
    if (lru_cache_limit < 0) {
      return nullptr;
    }
    auto it = engine_cache.find(key);
    if (it == engine_cache.end()) {
      return nullptr;
    }
    if (lru_cache_limit == 0) {
      return &it->second.first;
    }
    TORCH_INTERNAL_ASSERT(
        *(it->second.second) == key,
        "CUDNN V8 LRU Cache Corrupted (found key mismatches list). Please report a bug to PyTorch.");
    const size_t engine_cache_order_size = engine_cache_order.size();
    const size_t engine_cache_size = engine_cache.size();
    TORCH_INTERNAL_ASSERT(
        engine_cache_order_size == engine_cache_size,
        "CUDNN V8 LRU Cache Corrupted (found list vs. map size mismatch). Please report a bug to PyTorch.");
    // Move the key's node to the back; list iterators stay valid.
    engine_cache_order.splice(engine_cache_order.end(), engine_cache_order, it->second.second);
    TORCH_INTERNAL_ASSERT(
        it->first == *(it->second.second),
        "CUDNN V8 LRU Cache Corrupted (refresh list vs. map key mismatch). Please report a bug to PyTorch.");
    TORCH_INTERNAL_ASSERT(
        (long)engine_cache_order.size() <= lru_cache_limit,
        "CUDNN V8 LRU Cache Corrupted (refresh size exceeds limit: ",
        lru_cache_limit,
        " please report a bug to PyTorch.");
    TORCH_INTERNAL_ASSERT(
        engine_cache_order.size() == engine_cache_order_size,
        "CUDNN V8 LRU Cache Corrupted (list size unexpectedly changed). Please report a bug to PyTorch.");
    return &it->second.first;
  }

  // Stores `results` under `key` (replacing any value stored there) as the
  // most recently used; evicts the least recently used entry when a new key
  // would exceed the limit.
  void update(const KeyType& key, T results) {
    if (lru_cache_limit < 0) {
      return;
    }
    if (lru_cache_limit == 0) {
      engine_cache.erase(key);
      engine_cache.emplace(key, std::make_pair(std::move(results), engine_cache_order.end()));
      return;
    }
    auto it = engine_cache.find(key);
    if (it != engine_cache.end()) {
      TORCH_INTERNAL_ASSERT(
          *(it->second.second) == key,
          "CUDNN V8 LRU Cache Corrupted (list iterator key mismatch). Please report a bug to PyTorch.");
      engine_cache_order.erase(it->second.second);
    } else {
      const size_t engine_cache_order_size = engine_cache_order.size();
      const size_t engine_cache_size = engine_cache.size();
      TORCH_INTERNAL_ASSERT(
          engine_cache_order_size == engine_cache_size,
          "CUDNN V8 LRU Cache Corrupted (list vs. map size mismatch). Please report a bug to PyTorch.");
      if (engine_cache_order_size >= static_cast<size_t>(lru_cache_limit)) {
        TORCH_INTERNAL_ASSERT(
            engine_cache.find(engine_cache_order.front()) != engine_cache.end(),
            "CUDNN V8 LRU Cache Corrupted (eviction key not in map). Please report a bug to PyTorch.");
        engine_cache.erase(engine_cache_order.front());
        engine_cache_order.pop_front();
      }
    }
    engine_cache_order.push_back(key);
    engine_cache.erase(key);
    engine_cache.emplace(key, std::make_pair(std::move(results), std::prev(engine_cache_order.end())));
    TORCH_INTERNAL_ASSERT(
        engine_cache.find(key)->first == *(engine_cache.find(key)->second.second),
        "CUDNN V8 LRU Cache Corrupted (updated list vs. map key mismatch). Please report a bug to PyTorch.");
    TORCH_INTERNAL_ASSERT(
        (long)engine_cache_order.size() <= lru_cache_limit,
        "CUDNN V8 LRU Cache Corrupted (updated size exceeds limit: ",
        lru_cache_limit,
        " please report a bug to PyTorch.");
  }

  // Drops the value stored under `key`, if any (a plan that failed is not
  // tried again for that key).
  void erase(const KeyType& key) {
    auto it = engine_cache.find(key);
    if (it == engine_cache.end()) {
      return;
    }
    if (it->second.second != engine_cache_order.end()) {
      engine_cache_order.erase(it->second.second);
    }
    engine_cache.erase(it);
  }

  size_t size() const {
    return engine_cache.size();
  }
};

// Runs the plan cached for `key` with `run(plan)`.  True when it ran; false
// when nothing is cached, or when the run ran out of memory (after
// `onOutOfMemory()`, which clears CUDA's error): the caller then searches
// again and stores the winner.  Any other failure evicts the plan before it
// propagates, so that one failure does not stick to the key.
template <typename Cache, typename Key, typename Run, typename OnOutOfMemory>
bool runCachedPlan(Cache& cache, const Key& key, Run&& run, OnOutOfMemory&& onOutOfMemory) {
  auto* cached = cache.find(key);
  if (cached == nullptr) {
    return false;
  }
  try {
    run(*cached);
    return true;
  } catch (c10::OutOfMemoryError&) {
    onOutOfMemory();
    return false;
  } catch (...) {
    cache.erase(key);
    throw;
  }
}

}  // namespace

}  // namespace cudnn
}  // namespace cuda
}  // namespace quorlin
