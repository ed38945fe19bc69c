// Start-up steps that other components provide. Each is a seam: today it
// reports that its component is not available, and the start-up sequence
// goes on as the service does without that component. When a component
// lands, its seam calls into it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "core/src/storage/db/store.h"

namespace orvel::core {

// The local store handle (data.db), shared with the RPC service and tasks.
using StoreHandle = std::shared_ptr<storage::db::LocalStore>;

// Opens data.db in the application directory with its migrations; blocking
// (run it on the blocking pool). Failure is fatal to start-up.
base::Result<StoreHandle> open_local_store_step();

// Builds the HTTP client from GLOBAL_SETTINGS and swaps it in; logs its own
// outcome. Blocking (it may read the desktop's proxy settings and resolve
// the encrypted-DNS server's name): run it on the blocking pool.
void init_http_client_step();

// Opens the search index, installs the index tasks and (read-write mode)
// starts the commit loop; true when the index was created or reset during
// this start (read-write mode). Never fails the start: a failure is logged
// and the service runs without search.
asio::awaitable<bool> open_search_index_step(const StoreHandle& store);

// Shutdown, after the commit loop has stopped: one commit of the index
// changes still pending, waiting a bounded time for the writer.
asio::awaitable<void> final_index_commit_step(const StoreHandle& store);

// Starts a tracked full rebuild when the store holds posts while the index
// holds none or was just reset.
void startup_rebuild_check(const StoreHandle& store, bool index_reset_at_start);

// Starts the untracked image-CDN probe.
void start_image_cdn_probe();

// Shutdown: the HTTP client goes before the runtime it runs on.
void release_http_client_step();

// Trims expired threads when automatic trimming is enabled; the number of
// threads deleted.
asio::awaitable<base::Result<std::uint64_t>> run_auto_trim_step(const StoreHandle& store);

// Whether an index is open, and whether it is writable; nullopt: none open.
std::optional<bool> search_index_writable_step();

}  // namespace orvel::core
