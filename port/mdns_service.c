/*
 * mDNS/DNS-SD publisher on the Avahi client library with its threaded event loop.
 *
 * The service to publish is kept in module globals ("pending") and is (re)registered whenever
 * the Avahi client reaches the running state, so it does not matter whether avahi-daemon is
 * up before or after the first registration, or restarts later: when the daemon goes away the
 * client fails, the event loop builds a new client at once, and that one publishes the pending
 * service (under the same name, or the name it was renamed to after a collision) as soon as
 * the daemon is back.
 *
 * Locking: the event loop's lock (avahi_threaded_poll_lock) guards every global below except
 * g_life_mutex and g_shut_down. It is not recursive, and Avahi runs every callback on the
 * event-loop thread with it already held; so no callback here ever takes it, and every Avahi
 * call that may call back synchronously (entry-group calls) is made with the lock held: by the
 * event loop itself, or by the caller's thread after locking. The client is created and freed
 * on the event-loop thread only (retry_cb). g_life_mutex
 * (creation and teardown of the event loop) is taken before the event loop's lock, never by a
 * callback.
 *
 * Without a reachable D-Bus the Avahi client cannot be created at all; the publisher then
 * says so once and tries again every MDNS_RETRY_MS in the background, so the rest of the
 * daemon (the HTTP endpoints) runs regardless.
 */
#include "mdns_service.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "log_level.h"

#define MDNS_RETRY_MS 5000       /* no client could be created (no D-Bus, say) */
#define MDNS_RECONNECT_MS 200     /* the client failed (the daemon went away): build a new one */

/* Guards g_poll's creation and teardown and g_shut_down; taken before the event loop's lock. */
static pthread_mutex_t g_life_mutex = PTHREAD_MUTEX_INITIALIZER;
static int g_shut_down = 0;

/* Guarded by the event loop's lock (see above). */
static AvahiThreadedPoll* g_poll = NULL;
static AvahiClient* g_client = NULL;
static AvahiEntryGroup* g_group = NULL;
static char* g_pending_name = NULL;
static char* g_pending_type = NULL;
static uint16_t g_pending_port = 0;
static AvahiStringList* g_pending_txt = NULL;

/* Background re-creation of the client after it could not be created or failed. */
static AvahiTimeout* g_retry = NULL;
static int g_client_failed = 0;
static int g_unreachable_reported = 0;

static void client_cb(AvahiClient* c, AvahiClientState state, void* userdata);

static void arm_retry_locked(unsigned ms) {
  struct timeval tv;
  const AvahiPoll* api = avahi_threaded_poll_get(g_poll);
  avahi_elapse_time(&tv, ms, 0);
  if (g_retry != NULL) api->timeout_update(g_retry, &tv);
}

static void do_register_locked(void);

static void group_cb(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
  (void)userdata;
  if (g != g_group && g_group != NULL) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      VELORA_INFO_PRINTF("[mDNS] service '%s' established\n", g_pending_name ? g_pending_name : "");
      break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      /* Another device on the network already uses this instance name: publish under the
       * next free alternative ("Name #2") instead of silently staying invisible. */
      char* alt = avahi_alternative_service_name(g_pending_name ? g_pending_name : "velora");
      VELORA_INFO_PRINTF("[mDNS] name '%s' is already taken on the network, publishing as '%s'\n",
             g_pending_name ? g_pending_name : "", alt ? alt : "");
      if (alt != NULL) {
        avahi_free(g_pending_name);
        g_pending_name = alt;
        do_register_locked();
      }
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      fprintf(stderr, "[mDNS] 注册失败: %s\n",
              avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
      break;
    default:
      break;
  }
}

static void do_register_locked(void) {
  if (g_client == NULL || g_pending_name == NULL) return;
  if (avahi_client_get_state(g_client) != AVAHI_CLIENT_S_RUNNING) return;

  if (g_group != NULL && avahi_entry_group_reset(g_group) < 0) {
    /* A group of an earlier daemon connection: start over with a new one. */
    avahi_entry_group_free(g_group);
    g_group = NULL;
  }
  if (g_group == NULL) {
    g_group = avahi_entry_group_new(g_client, group_cb, NULL);
    if (g_group == NULL) {
      fprintf(stderr, "[mDNS] 注册失败: %s\n", avahi_strerror(avahi_client_errno(g_client)));
      return;
    }
  }
  int ret = avahi_entry_group_add_service_strlst(g_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, 0, g_pending_name,
                                                 g_pending_type, NULL, NULL, g_pending_port, g_pending_txt);
  if (ret < 0) {
    fprintf(stderr, "[mDNS] 注册失败: %s\n", avahi_strerror(ret));
    return;
  }
  ret = avahi_entry_group_commit(g_group);
  if (ret < 0) {
    fprintf(stderr, "[mDNS] 注册失败: %s\n", avahi_strerror(ret));
    return;
  }
  VELORA_INFO_PRINTF("[mDNS] 成功提交注册: '%s' (%s) 端口: %d\n", g_pending_name, g_pending_type, (int)g_pending_port);
}

/* Runs on the event-loop thread with its lock held (also when called synchronously inside
 * avahi_client_new, which only retry_cb calls). Never takes the lock. */
static void client_cb(AvahiClient* c, AvahiClientState state, void* userdata) {
  (void)userdata;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      VELORA_INFO_PUTS("[mDNS] Avahi 客户端已就绪 (RUNNING)");
      g_client = c; /* may run before avahi_client_new has returned the pointer */
      do_register_locked();
      break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      /* The daemon is (re)naming its host: withdraw, publish again once it runs. */
      if (g_group != NULL) avahi_entry_group_reset(g_group);
      break;
    case AVAHI_CLIENT_FAILURE:
      fprintf(stderr, "[mDNS]  Avahi 失败: %s\n", avahi_strerror(avahi_client_errno(c)));
      /* The client cannot be freed from inside its own callback: the retry timer does it on
       * the event loop and builds a new client, which publishes again once the daemon is back. */
      g_client_failed = 1;
      arm_retry_locked(MDNS_RECONNECT_MS);
      break;
    default:
      break;
  }
}

/* Creates the client; on failure says so once per outage and arms the retry timer.
 * Called with the event loop's lock held (client_cb may run inside avahi_client_new). */
static void create_client_locked(void) {
  int error = 0;
  AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(g_poll), AVAHI_CLIENT_NO_FAIL, client_cb, NULL, &error);
  if (c == NULL) {
    if (!g_unreachable_reported) {
      fprintf(stderr, "[mDNS] cannot connect to Avahi: %s (retrying every %d s)\n", avahi_strerror(error),
              MDNS_RETRY_MS / 1000);
      g_unreachable_reported = 1;
    }
    arm_retry_locked(MDNS_RETRY_MS);
    return;
  }
  g_client = c;
  if (g_unreachable_reported) {
    VELORA_INFO_PUTS("[mDNS] connected to Avahi");
    g_unreachable_reported = 0;
  }
}

static void retry_cb(AvahiTimeout* t, void* userdata) {
  (void)t;
  (void)userdata;
  /* Runs on the event-loop thread: the lock is held. */
  if (g_client_failed) {
    if (g_group != NULL) {
      avahi_entry_group_free(g_group);
      g_group = NULL;
    }
    if (g_client != NULL) {
      avahi_client_free(g_client);
      g_client = NULL;
    }
    g_client_failed = 0;
  }
  if (g_client == NULL) create_client_locked();
}

int mdns_service_add(const char* name, const char* type, const char* protocol, uint16_t port,
                     const mdns_txt_item_t* items, size_t item_count) {
  VELORA_INFO_PRINTF("[mDNS] 准备注册服务: %s ...\n", name ? name : "");
  if (name == NULL || type == NULL || protocol == NULL) return -1;

  pthread_mutex_lock(&g_life_mutex);
  if (g_shut_down) {
    pthread_mutex_unlock(&g_life_mutex);
    return -1;
  }
  if (g_poll == NULL) {
    g_poll = avahi_threaded_poll_new();
    if (g_poll == NULL) {
      pthread_mutex_unlock(&g_life_mutex);
      return -1;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(g_poll);
    g_retry = api->timeout_new(api, NULL, retry_cb, NULL); /* disabled until armed */
    if (avahi_threaded_poll_start(g_poll) < 0) {
      avahi_threaded_poll_free(g_poll); /* frees the timeout too */
      g_poll = NULL;
      g_retry = NULL;
      pthread_mutex_unlock(&g_life_mutex);
      return -1;
    }
  }

  char full_type[128];
  snprintf(full_type, sizeof(full_type), "%s.%s", type, protocol);

  AvahiStringList* txt = NULL;
  for (size_t i = 0; i < item_count; ++i) {
    if (items == NULL || items[i].key == NULL || items[i].value == NULL) continue;
    txt = avahi_string_list_add_pair(txt, items[i].key, items[i].value);
  }

  avahi_threaded_poll_lock(g_poll);
  avahi_free(g_pending_name);
  avahi_free(g_pending_type);
  avahi_string_list_free(g_pending_txt);
  g_pending_name = avahi_strdup(name);
  g_pending_type = avahi_strdup(full_type);
  g_pending_port = port;
  g_pending_txt = txt;
  /* Clients are created and freed on the event-loop thread only (libdbus takes its locks in
   * one order there): the first one right away, through the retry timer. */
  if (g_client == NULL) arm_retry_locked(0);
  do_register_locked();
  avahi_threaded_poll_unlock(g_poll);
  pthread_mutex_unlock(&g_life_mutex);
  return 0;
}

void mdns_service_shutdown(void) {
  pthread_mutex_lock(&g_life_mutex);
  g_shut_down = 1;
  /* From outside the event loop: stops its thread, so that no callback runs while the process
   * exits. The client and its D-Bus connection are left to the exit, which withdraws the
   * service (freeing them here would take libdbus's locks in the opposite order to the event
   * loop's creation of the client). */
  if (g_poll != NULL) avahi_threaded_poll_stop(g_poll);
  pthread_mutex_unlock(&g_life_mutex);
}
