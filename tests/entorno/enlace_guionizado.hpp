// The far end of a link to a real copy, played by the test from a test host: the whole set-up (the
// key, its echo, the two nicks, one record each) inside TLS with the built-in key or in plain, as
// another copy would make it; after it the test sends and reads what it likes on the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "red_avahi.hpp"
#include "transporte.hpp"

struct Enlace_Guionizado {
    Transporte *t = nullptr;  // kept once the connection was made (and, in TLS, the handshake done)
    std::string eco;          // the key as the copy echoed it
    std::string nick;         // the copy's nick
    Enlace_Guionizado() = default;
    ~Enlace_Guionizado() { Cerrar(); }
    Enlace_Guionizado(const Enlace_Guionizado &) = delete;
    Enlace_Guionizado &operator=(const Enlace_Guionizado &) = delete;
    void Cerrar();
    // All of `bytes`, in as many records as they need; false once the link is broken.
    bool Enviar(const void *bytes, std::size_t largo, int espera_ms = 2000);
    bool Enviar(const std::string &bytes) { return Enviar(bytes.data(), bytes.size()); }
    // What came within `ms` (stops early at `max` bytes or a close); `cerrada` when the copy closed.
    std::string Leer(int ms, std::size_t max = SIZE_MAX, bool *cerrada = nullptr);
};

// Connects from host `desde` of `red` to `ip`:64000 (from port `puerto` of `desde`, 0: any) and does
// the set-up as `nick`, inside TLS (`cifrado`: with the built-in key; offering the framed protocol
// when `enmarcado`, as this build does, or not, as an older build) or in plain. True when the copy echoed the key and sent its
// nick; `e->t` is kept whenever the connection was made, so a close can still be waited for.
bool Enlazar(Red_Avahi &red, const std::string &desde, const std::string &ip, const std::string &nick,
             Enlace_Guionizado *e, bool cifrado = true, int puerto = 0, bool enmarcado = true);
// The same from this test process to its own main window (Ventana_Principal_Prueba) at 127.0.0.1,
// inside TLS with the framed protocol: the far end runs on a thread while the main loop runs here.
bool Enlazar_Aqui(const std::string &nick, Enlace_Guionizado *e);
