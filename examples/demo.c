/* A host program in C that uses libkorva_connect through its exported C
 * interface only: a responder and a dialer in one process over the exported
 * in-memory loopback pair, a tool registered on the responder, called from
 * the dialer, and its result printed.
 *
 * The host's transports forward to the loopback ends: the callback handle
 * the host hands in is the end's own handle, and the encodings of the
 * transport callbacks and of the loopback methods are the same (a message is
 * a byte string: 32-bit big-endian length, then the bytes). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korva_connect.h"

typedef KorvaConnectByteBuffer Buffer;
typedef KorvaConnectCallStatus Status;

/* A call writes its status only when it fails: a host zeroes the status
 * before each call and reads it after. */
static Status ok(void) {
  Status s;
  memset(&s, 0, sizeof s);
  return s;
}

/* After each call: a failure (status 1, an encoded error; status 2, UTF-8
 * text) is reported, its error buffer freed, and the demo ends. So the
 * status is still zero after each check that returns. */
static void check(Status* s, const char* what) {
  if (s->code == 0) return;
  if (s->code == 2) {
    fprintf(stderr, "%s failed with status 2: %.*s\n", what, (int)s->error_buf.len, (const char*)s->error_buf.data);
  } else {
    fprintf(stderr, "%s failed with status %d (%llu bytes of error)\n", what, s->code,
            (unsigned long long)s->error_buf.len);
  }
  Status f = ok();
  ffi_korva_connect_buffer_free(s->error_buf, &f);
  exit(1);
}

/* ----- buffers ----------------------------------------------------------- */

static Buffer bytes(const void* data, size_t len) {
  Status s = ok();
  KorvaConnectBorrowedBytes b = {(int32_t)len, (const uint8_t*)data};
  Buffer out = ffi_korva_connect_buffer_from_bytes(b, &s);
  check(&s, "buffer_from_bytes");
  return out;
}
static Buffer text(const char* t) { return bytes(t, strlen(t)); }
static void release(Buffer b) {
  Status s = ok();
  ffi_korva_connect_buffer_free(b, &s);
}

/* A small encoder for values inside buffers (big-endian). */
typedef struct {
  uint8_t data[512];
  size_t len;
} Enc;
static void put_i32(Enc* e, int32_t v) {
  for (int i = 3; i >= 0; --i) e->data[e->len++] = (uint8_t)(((uint32_t)v >> (8 * i)) & 0xff);
}
static void put_bytes(Enc* e, const void* p, size_t n) {
  put_i32(e, (int32_t)n);
  memcpy(e->data + e->len, p, n);
  e->len += n;
}
static Buffer enc_buffer(const Enc* e) { return bytes(e->data, e->len); }
static Buffer byte_string(const uint8_t* p, size_t n) {
  Enc e = {{0}, 0};
  put_bytes(&e, p, n);
  return enc_buffer(&e);
}
static Buffer one_text_list(const char* t) {
  Enc e = {{0}, 0};
  put_i32(&e, 1);
  put_bytes(&e, t, strlen(t));
  return enc_buffer(&e);
}
/* A map of one peer id to its 32-byte public key. */
static Buffer one_key_map(const char* id, const uint8_t key[32]) {
  Enc e = {{0}, 0};
  put_i32(&e, 1);
  put_bytes(&e, id, strlen(id));
  put_bytes(&e, key, 32);
  return enc_buffer(&e);
}
static Buffer absent(void) {
  uint8_t zero = 0;
  return bytes(&zero, 1);
}

/* ----- host transports over the loopback ends ------------------------------ */

static void transport_free(uint64_t end) {
  Status s = ok();
  korva_connect_fn_free_loopbacktransport(end, &s);
}
static uint64_t host_clone(uint64_t handle) { return handle; }
static uint64_t use(uint64_t end) {
  Status s = ok();
  return korva_connect_fn_clone_loopbacktransport(end, &s);
}
static void transport_send(uint64_t end, Buffer envelope, void* out, Status* status) {
  (void)out;
  korva_connect_fn_method_loopbacktransport_send(use(end), envelope, status);
}
static void transport_recv(uint64_t end, Buffer* out, Status* status) {
  *out = korva_connect_fn_method_loopbacktransport_recv(use(end), status);
}
static void transport_close(uint64_t end, void* out, Status* status) {
  (void)out;
  korva_connect_fn_method_loopbacktransport_close(use(end), status);
}
static const KorvaConnectTransportVTable transport_table = {transport_free, host_clone, transport_send,
                                                            transport_recv, transport_close};

/* ----- a host tool --------------------------------------------------------- */

static void tool_free(uint64_t handle) { (void)handle; }
static void tool_handle(uint64_t handle, Buffer arguments, Buffer* out, Status* status) {
  (void)handle;
  (void)status;
  char result[256];
  snprintf(result, sizeof result, "{\"greeting\":\"hello from the responder\",\"arguments\":%.*s}",
           (int)arguments.len, (const char*)arguments.data);
  release(arguments);
  *out = text(result);
}
static const KorvaConnectToolHandlerVTable tool_table = {tool_free, host_clone, tool_handle};

/* ----- identities ---------------------------------------------------------- */

/* Two fixed Ed25519 key pairs (seed, public key). */
static const uint8_t dialer_seed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                        0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                        0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
static const uint8_t dialer_key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                       0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                       0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
static const uint8_t server_seed[32] = {0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3,
                                        0x46, 0xec, 0x11, 0x4e, 0x0f, 0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab,
                                        0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8, 0xa6, 0xfb};
static const uint8_t server_key[32] = {0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a, 0x92, 0xb7, 0x0a,
                                       0xa7, 0x4d, 0x1b, 0x7e, 0xbc, 0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4,
                                       0x96, 0x8c, 0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c};

/* The peer id of a public key, as a NUL-terminated string. */
static void peer_id(const uint8_t key[32], char* out, size_t cap) {
  Status s = ok();
  Buffer id = korva_connect_fn_func_derive_peer_id_from_ed25519_pubkey(byte_string(key, 32), &s);
  check(&s, "derive_peer_id");
  snprintf(out, cap, "%.*s", (int)id.len, (const char*)id.data);
  release(id);
}

#define MANIFEST(host) \
  "{\"capabilities\":[\"tools.demo.greet\"],\"extensions\":{},\"host_id\":\"" host \
  "\",\"namespaces\":[],\"roles\":[],\"schema_version\":1}"

int main(void) {
  Status s = ok();
  korva_connect_fn_init_callback_vtable_transport(&transport_table);
  korva_connect_fn_init_callback_vtable_toolhandler(&tool_table);

  char dialer_id[128], server_id[128];
  peer_id(dialer_key, dialer_id, sizeof dialer_id);
  peer_id(server_key, server_id, sizeof server_id);

  /* The two ends of an in-memory connection (each call consumes a reference
   * of the pair's handle, so clone before it). */
  uint64_t pair = korva_connect_fn_func_loopback_transport_pair(&s);
  check(&s, "loopback_transport_pair");
  uint64_t pair_ref = korva_connect_fn_clone_loopbacktransportpair(pair, &s);
  check(&s, "clone");
  uint64_t client = korva_connect_fn_method_loopbacktransportpair_client(pair_ref, &s);
  check(&s, "client");
  uint64_t server = korva_connect_fn_method_loopbacktransportpair_server(pair, &s);
  check(&s, "server");

  /* The serving side: admits the dialer by its peer id and key. */
  /* Every argument buffer is handed over to the call (which releases it), so
   * each argument is a fresh buffer. */
  uint64_t responder = korva_connect_fn_func_connect_responder_ffi(server, byte_string(server_seed, 32),
                                                                  text(MANIFEST("responder")), one_text_list(dialer_id),
                                                                  one_key_map(dialer_id, dialer_key), absent(), absent(), &s);
  check(&s, "connect_responder_ffi");
  uint64_t responder_ref = korva_connect_fn_clone_connectresponderffi(responder, &s);
  check(&s, "clone");
  korva_connect_fn_method_connectresponderffi_register_tool_handler(responder_ref, text("tools.demo.greet"), 1, &s);
  check(&s, "register_tool_handler");

  /* The dialing side: dials the responder by its public key. */
  uint64_t adapter = korva_connect_fn_func_connect_remote_adapter_ffi(
      client, byte_string(dialer_seed, 32), text(MANIFEST("dialer")), byte_string(server_key, 32),
      one_text_list(server_id), absent(), &s);
  check(&s, "connect_remote_adapter_ffi");

  uint64_t adapter_ref = korva_connect_fn_clone_remoteadapterffi(adapter, &s);
  check(&s, "clone");
  Buffer result = korva_connect_fn_method_remoteadapterffi_invoke_tool(adapter_ref, text("tools.demo.greet"),
                                                                       text("{\"name\":\"demo\"}"), &s);
  check(&s, "invoke_tool");
  printf("tools.demo.greet -> %.*s\n", (int)result.len, (const char*)result.data);
  ffi_korva_connect_buffer_free(result, &s);
  check(&s, "buffer_free");

  /* close consumes the last reference of each object: it closes the
   * connection and releases its host objects before it returns. */
  korva_connect_fn_method_remoteadapterffi_close(adapter, &s);
  check(&s, "close");
  korva_connect_fn_method_connectresponderffi_close(responder, &s);
  check(&s, "close");
  return 0;
}
