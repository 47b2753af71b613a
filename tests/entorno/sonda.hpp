// A probe for a program running away ("Fuera"): a connected peer that, on its own thread, keeps
// text naming the program's nick queued for it and notes when each away answer arrives. The
// program answers in every tick, so the longest gap between two answers is the longest tick.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "peer_guionizado.hpp"

class Sonda {
public:
    ~Sonda() { Parar(); }
    // A whole connection as `nick`, waiting up to `ms` for the program to take it.
    bool Conectar(const std::string &nick, int ms = 5000);
    // Starts naming with text made of `mencion`, until Parar.
    void Empezar(const std::string &mencion);
    // Stops naming and waits (up to 5 s) until the program has taken all that was queued.
    void Parar();
    // Waits up to `ms` for the next answer after this call.
    bool Esperar_Respuesta(int ms);

    int Respuestas() const { return respuestas; }
    // Longest time without an answer while naming: between two answers, from Empezar to the
    // first, and from the last to Parar. Read it after Parar.
    int Hueco_Maximo_Ms() const { return hueco_maximo_ms; }
    std::string Recibido();  // every byte received so far, answers included

    Peer_Guionizado peer;

private:
    std::atomic<bool> parar{false};
    std::atomic<int> respuestas{0};
    int hueco_maximo_ms = 0;
    std::mutex cerrojo;    // guards `recibido`
    std::string recibido;
};

// Every occurrence of `trozo` in `texto`.
int Contar(const std::string &texto, const std::string &trozo);
