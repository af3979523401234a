/* DNS-SD publication of one service through the system's Avahi daemon. */
#ifndef VELORA_MDNS_SERVICE_H
#define VELORA_MDNS_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One TXT pair; both strings are borrowed for the duration of the call. */
typedef struct {
  const char* key;
  const char* value;
} mdns_txt_item_t;

/*
 * Publishes (or replaces) the one service of this process: instance `name`, type
 * "<type>.<protocol>" (cut to 127 characters), `port`, and the TXT pairs in `items`.
 *
 * Returns 0 when the registration was handed to Avahi or is postponed until the Avahi client
 * is ready (the client is created on the event loop; when it cannot be created, no D-Bus say,
 * that is said once and tried again every few seconds, and the service is published once that
 * works), -1 when the event loop cannot be created.
 */
int mdns_service_add(const char* name, const char* type, const char* protocol, uint16_t port,
                     const mdns_txt_item_t* items, size_t item_count);

/*
 * At process exit: stops the Avahi event loop thread (the service is withdrawn when the
 * process's D-Bus connection closes). Later mdns_service_add calls publish nothing. Not for
 * Avahi's own callbacks.
 */
void mdns_service_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
