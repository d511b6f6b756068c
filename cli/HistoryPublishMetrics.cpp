/*
 * Turns the publish state kept in a repository's git folder into gauge families. Push success, and
 * the time of the last push that succeeded, are reported only when a remote is configured.
 * Announce success is reported only when an announce command is configured. The settings come from
 * the environment. Nothing is appended when no setting is present, the folder has no git folder,
 * or the state cannot be read.
 */
#include "cli/HistoryPublishMetrics.h"

#include "history/AfterCommit.h"
#include "history/PublishState.h"

namespace kestrel::cli {

using fleet::MetricFamily;

void AddHistoryPublishMetrics(const std::string& folder, std::vector<MetricFamily>& families) {
    const history::PublishSettings settings = history::PublishSettingsFromEnvironment();
    const std::string gitFolder = history::GitFolderOf(folder);
    history::PublishState state;
    std::string why;
    // The reason a read failed is dropped here: an unreadable state just yields no families.
    if (!settings.Any() || gitFolder.empty() || !history::ReadPublishState(gitFolder, state, why))
        return;
    // An unset pushSuccess gives no family, so this gauge appears only once a push result is
    // known.
    if (!settings.remote.empty() && state.pushSuccess) {
        families.push_back({"kestrel_history_push_success",
                            "1 when the last push of the configuration history to its remote "
                            "(KESTREL_HISTORY_REMOTE) succeeded, 0 when it failed; the next run "
                            "pushes again.",
                            "gauge",
                            {{{}, *state.pushSuccess ? 1.0 : 0.0}}});
        // A zero time means no push has succeeded, so the timestamp family is left out rather than
        // reporting the epoch.
        if (state.lastPushSuccess > 0)
            families.push_back({"kestrel_history_last_push_success_timestamp_seconds",
                                "When the configuration history was last pushed to its remote, "
                                "in seconds since the epoch.",
                                "gauge",
                                {{{}, static_cast<double>(state.lastPushSuccess)}}});
    }
    if (!settings.announce.empty() && state.announceSuccess)
        families.push_back({"kestrel_history_announce_success",
                            "1 when the announce command (KESTREL_HISTORY_ANNOUNCE) exited 0 for "
                            "every commit of its last run, 0 when it failed or outlasted its time.",
                            "gauge",
                            {{{}, *state.announceSuccess ? 1.0 : 0.0}}});
}

} // namespace kestrel::cli
