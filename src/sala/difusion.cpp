#include "difusion.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "conciliacion.hpp"

constexpr int TROZO_SERVIR = 32;  // lines served between two looks at the link's queue

namespace {
struct Menor_Id {
    bool operator()(const Id_Autor &a, const Id_Autor &b) const { return memcmp(a.b, b.b, LONG_AUTOR) < 0; }
};
typedef std::map<Id_Autor, std::uint64_t, Menor_Id> Por_Autor;

enum Clase_Enlace { DESCONOCIDA, CON_NOTAS, ANTIGUA };

struct Enlace_Difusion {
    int id;
    Clase_Enlace clase;
    int con_autor;
    Id_Autor autor;                  // the member's own id, from its list
    std::vector<Id_Autor> enlazados;  // the members it is linked with (sorted)
    Por_Autor sabe;      // what it showed it holds (its notes, its summary, the lines it sent)
    Por_Autor cubierto;  // what it holds or gets without this copy
    Por_Autor dicho;     // what this copy last told it
    Por_Autor servido;   // the highest number served to it
    Por_Autor sin_fruto;  // asked of it from this number, and it brought nothing
    // Serving: what it asked for (or what its summary lacks), served a piece at a time.
    std::vector<Entrada_Resumen> por_servir;
    int servidas;  // lines of the current request
    // Earlier build: full summaries, as that build expects them.
    std::int64_t ultimo_resumen;
    std::uint64_t version_dicha;
    int debe_resumen;
    guint resumen_contestado;
    int acuerdo;
    std::uint64_t version_resumen;
    int nuevos_servidos;  // authors its summary lacked that it was served
    // Notes to it.
    std::uint64_t version_notas;  // what was held when its notes were last looked at
    std::uint64_t visto;          // the changes (Difusion_Estado::cambios) looked at for it
    int nota_pronta;              // it lacks something it said: tell it at the next step
    std::int64_t proxima_nota;
    // Catch-up lines it may still send: what was asked of it (a request, or a summary to the
    // earlier build) and some slack for what the one before still brings.
    int credito;
    Ritmo_Tramas ritmo;
    int traidos;  // authors it brought that no other link has confirmed
};

struct Pedido {
    int enlace;
    std::uint64_t desde;
    std::int64_t plazo;
};
}  // namespace

struct Difusion_Estado {
    std::vector<Enlace_Difusion *> enlaces;
    int lista;
    std::map<Id_Autor, int, Menor_Id> traido_por;  // unconfirmed author -> the link that brought it
    std::map<Id_Autor, Pedido, Menor_Id> pedidos;
    int por_pedir;  // something may be worth asking for
    std::int64_t proximo_repaso;
    std::size_t turno_repaso;
    std::uint64_t version_repaso;
    // Authors of the lines newly held, in order: what a link's notes look at, instead of every
    // author known. cambios[0] is change number primer_cambio.
    std::vector<Id_Autor> cambios;
    std::uint64_t primer_cambio;
};

static Difusion_Estado *estado;

static bool Mismo(const Id_Autor &a, const Id_Autor &b) { return memcmp(a.b, b.b, LONG_AUTOR) == 0; }
static Salida_Difusion salida;
static std::int64_t proximo;  // during a step: the soonest something wants another (monotonic µs)

static void Despertar_En(std::int64_t t) { proximo = std::min(proximo, t); }

static Difusion_Estado *D()
{
    if (estado == NULL)
        estado = new Difusion_Estado();
    return estado;
}

Difusion_Estado *Difusion_Cambiar(Difusion_Estado *otro)
{
    Difusion_Estado *antes = D();
    estado = otro != NULL ? otro : new Difusion_Estado();
    return antes;
}

void Difusion_Liberar(Difusion_Estado *e)
{
    if (e == NULL)
        return;
    for (Enlace_Difusion *l : e->enlaces)
        delete l;
    delete e;
}

void Difusion_Salida(const Salida_Difusion *s) { salida = *s; }


static Enlace_Difusion *Enlace(int id)
{
    for (Enlace_Difusion *l : D()->enlaces)
        if (l->id == id)
            return l;
    return NULL;
}


// The links' ids as they are now: sending may drop a link, so loops that send go by these.
static std::vector<int> Ids_Enlaces()
{
    std::vector<int> ids;
    for (Enlace_Difusion *l : D()->enlaces)
        ids.push_back(l->id);
    return ids;
}

static std::uint64_t Valor(const Por_Autor &m, const Id_Autor &a)
{
    auto i = m.find(a);
    return i == m.end() ? 0 : i->second;
}

// Per-link maps hold at most the authors known here, and what a link names besides.
static void Subir(Por_Autor &m, const Id_Autor &a, std::uint64_t v)
{
    auto i = m.find(a);
    if (i != m.end()) {
        i->second = std::max(i->second, v);
        return;
    }
    if (m.size() >= 2 * (std::size_t)MAX_AUTORES) {
        for (auto j = m.begin(); j != m.end();)
            j = Conciliacion_Conoce(&j->first) ? std::next(j) : m.erase(j);
        if (m.size() >= 2 * (std::size_t)MAX_AUTORES)
            return;
    }
    m.emplace(a, v);
}

static bool Enlazado(const Enlace_Difusion *l, const Id_Autor &a)
{
    if (l->con_autor && Mismo(l->autor, a))
        return true;
    return std::binary_search(l->enlazados.begin(), l->enlazados.end(), a, Menor_Id());
}

// 0, or -1 when the link went (it is gone from the table then: never touch it after).
static int Enviar(Enlace_Difusion *l, const std::uint8_t *trama, std::size_t largo)
{
    if (largo == 0)
        return 0;
    return salida.enviar(salida.datos, l->id, trama, largo);
}

static int Enviar_Entradas(Enlace_Difusion *l, std::uint8_t tipo, const Entrada_Resumen *e, int n)
{
    static std::uint8_t area[CABECERA_TRAMA + 2 + MAX_AUTORES * (LONG_AUTOR + 8)];
    return Enviar(l, area, Trama_Entradas(tipo, e, n, area, sizeof area));
}

static void Marcar_Dicho(Enlace_Difusion *l, const Entrada_Resumen *e, int n)
{
    for (int i = 0; i < n; i++)
        Subir(l->dicho, e[i].autor, e[i].completo);
}

// ---- Telling ----

static Entrada_Resumen entradas[MAX_AUTORES];

// What this copy holds, as notes say it: of its own lines, every number up to the last given (those
// not held here were never used, or went before they were stored and others hold them: either way
// nothing for another copy to wait for here).
static int Lo_Tenido(Entrada_Resumen *e)
{
    int n = Conciliacion_Resumen(e, MAX_AUTORES);
    const Id_Autor *propio = Conciliacion_Autor_Propio();
    for (int i = 0; i < n; i++)
        if (Mismo(e[i].autor, *propio))
            e[i].completo = std::max(e[i].completo, Conciliacion_Ultima_Propia());
    return n;
}

static int Notas_Completas(Enlace_Difusion *l)
{
    int n = Lo_Tenido(entradas);
    Marcar_Dicho(l, entradas, n);
    l->version_notas = Conciliacion_Version();
    return Enviar_Entradas(l, TRAMA_NOTAS, entradas, n);
}

static int Resumen_Completo(Enlace_Difusion *l)
{
    int n = Conciliacion_Resumen(entradas, MAX_AUTORES);
    l->ultimo_resumen = salida.mono(salida.datos);
    l->version_dicha = Conciliacion_Version();
    l->debe_resumen = 0;
    l->credito = std::max(l->credito, 2 * MAX_LINEAS_PONERSE_AL_DIA);
    return Enviar_Entradas(l, TRAMA_RESUMEN, entradas, n);
}

static std::uint64_t Fin_Cambios() { return D()->primer_cambio + D()->cambios.size(); }

static void Cambio(const Id_Autor &a) { D()->cambios.push_back(a); }

// What this copy holds of the authors of the changes it has not looked at for `l`.
static int Tenido_Cambiado(const Enlace_Difusion *l, Entrada_Resumen *e)
{
    Difusion_Estado *d = D();
    std::vector<Id_Autor> autores(d->cambios.begin() + (long)(l->visto - d->primer_cambio), d->cambios.end());
    std::sort(autores.begin(), autores.end(), Menor_Id());
    autores.erase(std::unique(autores.begin(), autores.end(), Mismo), autores.end());
    const Id_Autor *propio = Conciliacion_Autor_Propio();
    int n = 0;
    for (const Id_Autor &a : autores) {
        if (n >= MAX_AUTORES)
            break;
        std::uint64_t completo = Conciliacion_Completo(&a);
        if (Mismo(a, *propio))
            completo = std::max(completo, Conciliacion_Ultima_Propia());
        if (completo > 0)
            e[n++] = {a, completo};
    }
    return n;
}

// The entries it may lack: what this copy holds past what it told it and past what it is known
// (or, unless `todo`, assumed) to hold; of the authors that changed since it was last looked at,
// or of all with `todo` or when it showed it lacks something. With `todo`, only of authors it is
// not linked with: those it is, send it their lines themselves, and a gap in them shows it what to
// ask for.
static int Notas_Cambiadas(Enlace_Difusion *l, int todo)
{
    int total = todo || l->nota_pronta ? Lo_Tenido(entradas) : Tenido_Cambiado(l, entradas);
    int n = 0;
    for (int i = 0; i < total; i++) {
        if (todo && Enlazado(l, entradas[i].autor))
            continue;
        std::uint64_t tiene = todo ? Valor(l->sabe, entradas[i].autor) : Valor(l->cubierto, entradas[i].autor);
        if (entradas[i].completo > std::max(tiene, Valor(l->dicho, entradas[i].autor)))
            entradas[n++] = entradas[i];
    }
    return n;
}

static int Enviar_Notas(Enlace_Difusion *l, int n)
{
    Marcar_Dicho(l, entradas, n);
    l->nota_pronta = 0;
    l->proxima_nota = salida.mono(salida.datos) + INTERVALO_NOTAS_US + g_random_int_range(0, 500000);
    return Enviar_Entradas(l, TRAMA_NOTAS, entradas, n);
}

void Difusion_Nueva_Sala()
{
    Difusion_Estado *d = D();
    d->lista = 0;
    d->traido_por.clear();
    d->pedidos.clear();
    for (Enlace_Difusion *l : d->enlaces) {
        l->sabe.clear();
        l->cubierto.clear();
        l->dicho.clear();
        l->servido.clear();
        l->sin_fruto.clear();
        l->por_servir.clear();
        l->traidos = 0;
    }
}

void Difusion_Lista()
{
    Difusion_Estado *d = D();
    d->lista = 1;
    for (int id : Ids_Enlaces()) {
        Enlace_Difusion *l = Enlace(id);
        if (l == NULL)
            continue;
        if (l->clase == ANTIGUA)
            l->debe_resumen = 1;
        else
            Notas_Completas(l);
    }
}

void Difusion_Alta(int enlace)
{
    Difusion_Estado *d = D();
    if (Enlace(enlace) != NULL)
        return;
    Enlace_Difusion *l = new Enlace_Difusion();
    l->id = enlace;
    l->visto = Fin_Cambios();
    l->credito = 2 * MAX_LINEAS_PONERSE_AL_DIA;
    d->enlaces.push_back(l);
    // A copy of either build takes these: the earlier one skips them, and says so with a summary.
    if (d->lista)
        Notas_Completas(l);
}

void Difusion_Baja(int enlace)
{
    Difusion_Estado *d = D();
    for (std::size_t i = 0; i < d->enlaces.size(); i++) {
        if (d->enlaces[i]->id != enlace)
            continue;
        delete d->enlaces[i];
        d->enlaces.erase(d->enlaces.begin() + (long)i);
        break;
    }
    // What it alone brought goes with it (remembered apart, should it come again).
    for (auto i = d->traido_por.begin(); i != d->traido_por.end();) {
        if (i->second != enlace) {
            ++i;
            continue;
        }
        Conciliacion_Olvidar_Autor(&i->first, 1);
        i = d->traido_por.erase(i);
    }
    for (auto i = d->pedidos.begin(); i != d->pedidos.end();)
        i = i->second.enlace == enlace ? d->pedidos.erase(i) : std::next(i);
    d->por_pedir = 1;
}

void Difusion_Miembros(int enlace, const Id_Autor *suyo, const Id_Autor *enlazados, int n)
{
    Enlace_Difusion *l = Enlace(enlace);
    if (l == NULL)
        return;
    l->con_autor = 1;
    l->autor = *suyo;
    l->enlazados.assign(enlazados, enlazados + std::max(n, 0));
    std::sort(l->enlazados.begin(), l->enlazados.end(), Menor_Id());
}

// ---- Passing on ----

static std::uint64_t Mezcla(const Id_Autor &a, std::uint64_t sal)
{
    std::uint64_t h = sal * 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < LONG_AUTOR; i++)
        h = (h ^ a.b[i]) * 0x100000001b3ULL;
    h ^= h >> 29;
    return h * 0xbf58476d1ce4e5b9ULL;
}

// Of the members linked with both the author (its link `de`) and `m`, the one that passes line `l`
// on to `m`: the same choice at every copy that sees the same lists, and another for each line.
static bool Me_Toca(const Enlace_Difusion *de, const Enlace_Difusion *m, const Linea_Trama *l)
{
    const Id_Autor *propio = Conciliacion_Autor_Propio();
    std::uint64_t sal = Mezcla(l->autor, l->secuencia);
    std::uint64_t mio = Mezcla(*propio, sal);
    for (const Id_Autor &x : de->enlazados)
        if (!Mismo(x, *propio) && Enlazado(m, x) && Mezcla(x, sal) < mio)
            return false;
    return true;
}

static void Enviar_Linea(Enlace_Difusion *l, const Linea_Trama *linea)
{
    std::uint8_t area[CABECERA_TRAMA + 64 + MAX_NICK_TRAMA + MAX_TEXTO_TRAMA];
    Enviar(l, area, Trama_Linea(linea, area, sizeof area));
}

// 1 when some member this copy is linked with is linked both with the author of `l` and with `m`
// (and so passes it on to `m`, as this copy does when chosen).
static bool Otro_Lo_Pasa(const Enlace_Difusion *m, const Linea_Trama *l)
{
    for (const Enlace_Difusion *k : D()->enlaces)
        if (k != m && k->con_autor && Enlazado(k, l->autor) && Enlazado(m, k->autor))
            return true;
    return false;
}

// A line new here that came on `de`: who gets it from this copy, and who is taken to have it.
static void Repartir(int de, const Linea_Trama *l, int directa)
{
    for (int id : Ids_Enlaces()) {
        Enlace_Difusion *m = id != de ? Enlace(id) : NULL;
        Enlace_Difusion *origen = Enlace(de);
        if (m == NULL)
            continue;
        if (l->atrasada)
            continue;  // an old line: the notes tell who lacks it
        if (Enlazado(m, l->autor)) {
            Subir(m->cubierto, l->autor, l->secuencia);  // the author sent it there too
            continue;
        }
        if (!directa || origen == NULL) {
            // Passed on to it by a member linked with both; with none that this copy knows of, this
            // copy may be its only way: the line goes on one more hop.
            if (m->con_autor && Otro_Lo_Pasa(m, l)) {
                Subir(m->cubierto, l->autor, l->secuencia);
                continue;
            }
        } else if (m->con_autor && !Me_Toca(origen, m, l)) {
            Subir(m->cubierto, l->autor, l->secuencia);
            continue;
        }
        Subir(m->cubierto, l->autor, l->secuencia);
        Enviar_Linea(m, l);
    }
}

void Difusion_Propia(const Linea_Trama *l)
{
    Cambio(l->autor);
    for (int id : Ids_Enlaces()) {
        Enlace_Difusion *m = Enlace(id);
        if (m == NULL)
            continue;
        Subir(m->cubierto, l->autor, l->secuencia);
        Enviar_Linea(m, l);
    }
}

// ---- Taking ----

// Another link has it too: it stays whatever happens to the first.
static void Confirmar(int enlace, const Id_Autor &a)
{
    Difusion_Estado *d = D();
    auto t = d->traido_por.find(a);
    if (t == d->traido_por.end() || t->second == enlace)
        return;
    Enlace_Difusion *primero = Enlace(t->second);
    if (primero != NULL)
        primero->traidos--;
    d->traido_por.erase(t);
}

static int Tomar(Enlace_Difusion *l, Linea_Trama *linea)
{
    Difusion_Estado *d = D();
    int conocido = Conciliacion_Conoce(&linea->autor);
    Confirmar(l->id, linea->autor);
    // This copy never asks a link for more new authors than that: past it, they were pushed.
    if (!conocido && l->traidos >= MAX_AUTORES_POR_ENLACE) {
        printf("Un peer enmarcado trajo demasiados autores: enlace cerrado\n");
        for (auto i = d->traido_por.begin(); i != d->traido_por.end();) {
            if (i->second == l->id) {
                Conciliacion_Olvidar_Autor(&i->first, 0);
                i = d->traido_por.erase(i);
            } else {
                ++i;
            }
        }
        l->traidos = 0;
        return -1;
    }
    int directa = !linea->atrasada && l->con_autor && Mismo(l->autor, linea->autor);
    switch (Conciliacion_Tomar(linea)) {
    case LINEA_NUEVA:
        if (!conocido && !directa) {
            d->traido_por[linea->autor] = l->id;
            l->traidos++;
        }
        Subir(l->sabe, linea->autor, linea->secuencia);
        Subir(l->cubierto, linea->autor, linea->secuencia);
        Cambio(linea->autor);
        if (Conciliacion_Alto(&linea->autor) > Conciliacion_Completo(&linea->autor))
            d->por_pedir = 1;  // a gap below it
        salida.nueva(salida.datos, linea, linea->atrasada);
        Repartir(l->id, linea, directa);
        return 0;
    case LINEA_REPETIDA:
        Subir(l->sabe, linea->autor, linea->secuencia);
        Subir(l->cubierto, linea->autor, linea->secuencia);
        return 0;
    case LINEA_FALSA:
        printf("Un peer enmarcado envio un numero de linea imposible: enlace cerrado\n");
        return -1;
    default: {
        static int dicha;
        if (!dicha)
            printf("Tabla de autores llena: lineas de autores nuevos sin tomar\n");
        dicha = 1;
        return 0;
    }
    }
}

// Numbers the notes or summary of a link claim: far past what is known of an author, forged.
static int Creible(const Entrada_Resumen *e, int n)
{
    for (int i = 0; i < n; i++) {
        std::uint64_t alto = Conciliacion_Alto(&e[i].autor);
        if (e[i].completo > MAX_SECUENCIA || (alto > 0 && e[i].completo > alto && e[i].completo - alto > SALTO_MAXIMO))
            return 0;
    }
    return 1;
}

static int Leer_Entradas(Enlace_Difusion *l, const std::uint8_t *carga, std::size_t largo, const char *que)
{
    if (Ritmo_Excedido_En(&l->ritmo, MAX_NOTAS_POR_SEGUNDO, salida.mono(salida.datos))) {
        printf("Un peer enmarcado envia %s sin medida: enlace cerrado\n", que);
        return -1;
    }
    int n = Leer_Resumen(carga, largo, entradas, MAX_AUTORES);
    if (n < 0) {
        printf("Un peer enmarcado envio %s mal formados: enlace cerrado\n", que);
        return -1;
    }
    if (!Creible(entradas, n)) {
        printf("Un peer enmarcado envio un numero de linea imposible: enlace cerrado\n");
        return -1;
    }
    return n;
}

static int Tomar_Notas(Enlace_Difusion *l, const std::uint8_t *carga, std::size_t largo)
{
    int n = Leer_Entradas(l, carga, largo, "notas");
    if (n < 0)
        return -1;
    if (l->clase == DESCONOCIDA)
        l->clase = CON_NOTAS;
    for (int i = 0; i < n; i++) {
        const Id_Autor &a = entradas[i].autor;
        Subir(l->sabe, a, entradas[i].completo);
        Subir(l->cubierto, a, entradas[i].completo);
        Confirmar(l->id, a);
        std::uint64_t mio = Conciliacion_Completo(&a);
        if (mio > entradas[i].completo) {
            // It lacks what this copy holds: whatever was told it before did not stay (it was not
            // ready, or it is new in the room), so it is told again.
            auto dicho = l->dicho.find(a);
            if (dicho != l->dicho.end())
                dicho->second = std::min(dicho->second, entradas[i].completo);
            l->nota_pronta = 1;
        }
        if (entradas[i].completo > mio)
            D()->por_pedir = 1;
    }
    return 0;
}

// What it asked for (or what its summary lacks), merged into what is still to serve: the newest
// word on an author counts, never below what was served to it already.
static void Poner_Por_Servir(Enlace_Difusion *l, const Entrada_Resumen *e, int n, int reemplazar)
{
    if (reemplazar)
        l->por_servir.clear();
    l->servidas = 0;
    std::map<Id_Autor, std::size_t, Menor_Id> donde;
    for (std::size_t k = 0; k < l->por_servir.size(); k++)
        donde[l->por_servir[k].autor] = k;
    for (int i = 0; i < n; i++) {
        Entrada_Resumen r = e[i];
        r.completo = std::max(r.completo, Valor(l->servido, r.autor));
        auto igual = donde.find(r.autor);
        if (igual != donde.end()) {
            l->por_servir[igual->second] = r;
        } else if (l->por_servir.size() < (std::size_t)MAX_AUTORES) {
            donde[r.autor] = l->por_servir.size();
            l->por_servir.push_back(r);
        }
    }
}

static int Tomar_Pedido(Enlace_Difusion *l, const std::uint8_t *carga, std::size_t largo)
{
    int n = Leer_Entradas(l, carga, largo, "pedidos");
    if (n < 0)
        return -1;
    if (l->clase == DESCONOCIDA)
        l->clase = CON_NOTAS;
    // Only authors held here: a request names nothing else worth a place.
    int k = 0;
    for (int i = 0; i < n; i++)
        if (Conciliacion_Conoce(&entradas[i].autor))
            entradas[k++] = entradas[i];
    Poner_Por_Servir(l, entradas, k, 0);
    return 0;
}

// An earlier-build copy's summary: it is served what it lacks, authors it never heard of among them
// (a few at a time: a copy of that build drops a link that brings too many), and told when it holds
// what this copy lacks.
static int Tomar_Resumen(Enlace_Difusion *l, const std::uint8_t *carga, std::size_t largo)
{
    int n = Leer_Entradas(l, carga, largo, "resumenes");
    if (n < 0)
        return -1;
    if (l->clase == DESCONOCIDA) {
        l->clase = ANTIGUA;
        l->debe_resumen = 1;
    }
    std::vector<Entrada_Resumen> pedido(entradas, entradas + n);
    for (int i = 0; i < n; i++) {
        Subir(l->sabe, entradas[i].autor, entradas[i].completo);
        Confirmar(l->id, entradas[i].autor);
    }
    guint huella = 2166136261u;  // FNV-1a over the entries as they came
    for (std::size_t i = 0; i < largo; i++)
        huella = (huella ^ carga[i]) * 16777619u;
    int nos_falta = Conciliacion_Nos_Falta(entradas, n);
    l->acuerdo = !nos_falta;
    l->version_resumen = Conciliacion_Version();
    if (nos_falta && huella != l->resumen_contestado) {
        l->debe_resumen = 1;
        l->resumen_contestado = huella;
    }
    std::set<Id_Autor, Menor_Id> nombrados;
    for (const Entrada_Resumen &p : pedido)
        nombrados.insert(p.autor);
    int total = Conciliacion_Resumen(entradas, MAX_AUTORES);
    for (int i = 0; i < total; i++) {
        if (nombrados.count(entradas[i].autor) || l->nuevos_servidos >= MAX_AUTORES_POR_ENLACE - 50)
            continue;
        if (Valor(l->servido, entradas[i].autor) == 0)
            l->nuevos_servidos++;
        pedido.push_back({entradas[i].autor, 0});
    }
    // A summary is the whole of what it holds: it takes the place of the one before.
    Poner_Por_Servir(l, pedido.data(), (int)pedido.size(), 1);
    return 0;
}

static int Leer_Atrasada(Enlace_Difusion *l, Linea_Trama *linea)
{
    if (--l->credito < 0) {
        printf("Un peer enmarcado envio mas lineas atrasadas de las pedidas: enlace cerrado\n");
        return -1;
    }
    return Tomar(l, linea);
}

int Difusion_Trama(int enlace, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo)
{
    Enlace_Difusion *l = Enlace(enlace);
    if (l == NULL)
        return 0;
    // Notes are kept even before this copy is ready: they are said once, as the link comes up.
    if (tipo == TRAMA_NOTAS)
        return Tomar_Notas(l, carga, largo);
    if (!D()->lista)
        return 0;
    static Linea_Trama linea;
    std::int64_t ahora = salida.utc(salida.datos);
    switch (tipo) {
    case TRAMA_LINEA:
        if (!Leer_Linea(carga, largo, &linea)) {
            printf("Linea mal formada de un peer enmarcado: enlace cerrado\n");
            return -1;
        }
        // A live line is as old as its arrival; the earlier build's catch-up says nothing of its
        // age but the author's moment, held within the window.
        linea.recibida = linea.atrasada ? CLAMP(linea.momento, ahora - VENTANA_PONERSE_AL_DIA_US / 2, ahora) : ahora;
        return linea.atrasada ? Leer_Atrasada(l, &linea) : Tomar(l, &linea);
    case TRAMA_SERVIDA:
        if (!Leer_Servida(carga, largo, ahora, &linea) || !linea.atrasada) {
            printf("Linea servida mal formada de un peer enmarcado: enlace cerrado\n");
            return -1;
        }
        return Leer_Atrasada(l, &linea);
    case TRAMA_PEDIDO:
        return Tomar_Pedido(l, carga, largo);
    case TRAMA_RESUMEN:
        return Tomar_Resumen(l, carga, largo);
    default:
        return 0;
    }
}

// ---- Serving ----

namespace {
struct Sirviendo {
    Enlace_Difusion *l;
    int caido;
    std::int64_t ahora;
};
}  // namespace

static void Servir_Linea(void *datos, const Linea_Trama *linea)
{
    Sirviendo *s = (Sirviendo *)datos;
    if (s->caido)
        return;
    Enlace_Difusion *l = s->l;
    std::uint8_t area[CABECERA_TRAMA + 8 + 64 + MAX_NICK_TRAMA + MAX_TEXTO_TRAMA];
    std::size_t largo = l->clase == ANTIGUA ? Trama_Linea(linea, area, sizeof area)
                                            : Trama_Servida(linea, s->ahora, area, sizeof area);
    Subir(l->servido, linea->autor, linea->secuencia);
    for (Entrada_Resumen &r : l->por_servir)
        if (Mismo(r.autor, linea->autor))
            r.completo = std::max(r.completo, linea->secuencia);
    l->servidas++;
    if (Enviar(l, area, largo) != 0)
        s->caido = 1;
}

// A piece of what the link asked for, while its queue is short: never all of it in one block.
static int Servir(Enlace_Difusion *l)
{
    while (!l->por_servir.empty() && salida.pendiente(salida.datos, l->id) < MAX_COLA_SERVIR) {
        Sirviendo s = {l, 0, salida.utc(salida.datos)};
        int max = std::min(TROZO_SERVIR, MAX_LINEAS_PONERSE_AL_DIA - l->servidas);
        int n = Conciliacion_Servir(l->por_servir.data(), (int)l->por_servir.size(), 1, s.ahora, max, Servir_Linea, &s);
        if (s.caido)
            return -1;
        if (n < max || l->servidas >= MAX_LINEAS_PONERSE_AL_DIA) {
            l->por_servir.clear();
            // Both hold the same: this copy owes an earlier-build peer no summary for what it held then.
            if (l->clase == ANTIGUA && l->servidas == 0 && l->acuerdo && l->version_resumen == Conciliacion_Version())
                l->version_dicha = l->version_resumen;
        }
    }
    return l->por_servir.empty() ? 0 : 1;
}

// ---- Asking ----

// For every author some link holds more of than this copy: one link is asked, and another only
// when that one brings nothing within PLAZO_PEDIDO_US.
static void Pedir(std::int64_t ahora)
{
    Difusion_Estado *d = D();
    if (!d->por_pedir && d->pedidos.empty())
        return;
    d->por_pedir = 0;
    std::map<int, std::vector<Entrada_Resumen>> por_enlace;
    std::map<Id_Autor, std::pair<int, std::uint64_t>, Menor_Id> mejor;  // author -> link, its number
    for (Enlace_Difusion *l : d->enlaces) {
        if (l->clase != CON_NOTAS)
            continue;
        for (const auto &[autor, tiene] : l->sabe) {
            std::uint64_t mio = Conciliacion_Completo(&autor);
            if (tiene <= mio || Valor(l->sin_fruto, autor) == mio + 1)
                continue;
            auto m = mejor.find(autor);
            // Spread among the links that hold as much: each author goes to one of them.
            if (m == mejor.end() || tiene > m->second.second ||
                (tiene == m->second.second && Mezcla(autor, (std::uint64_t)l->id) < Mezcla(autor, (std::uint64_t)m->second.first)))
                mejor[autor] = {l->id, tiene};
        }
    }
    std::map<int, int> nuevos;  // authors unknown here asked of each link
    for (const auto &[autor, quien] : mejor) {
        std::uint64_t mio = Conciliacion_Completo(&autor);
        auto p = d->pedidos.find(autor);
        if (p != d->pedidos.end()) {
            if (mio > p->second.desde) {
                d->pedidos.erase(p);  // it brought something: ask on for the rest
            } else if (ahora < p->second.plazo) {
                Despertar_En(p->second.plazo);
                continue;
            } else {
                Enlace_Difusion *l = Enlace(p->second.enlace);
                if (l != NULL)
                    Subir(l->sin_fruto, autor, mio + 1);
                d->pedidos.erase(p);
                d->por_pedir = 1;  // another link next time
                Despertar_En(ahora + PASO_DIFUSION_US);
                continue;
            }
        }
        if (!Conciliacion_Conoce(&autor)) {
            Enlace_Difusion *l = Enlace(quien.first);
            // A link is asked for no more new authors than it may bring; the rest wait until
            // another link confirms them or room is made.
            if (Conciliacion_Autores() + (int)nuevos.size() >= MAX_AUTORES || l == NULL ||
                l->traidos + nuevos[quien.first] >= MAX_AUTORES_POR_ENLACE - 1)
                continue;
            nuevos[quien.first]++;
        }
        d->pedidos[autor] = {quien.first, mio, ahora + PLAZO_PEDIDO_US};
        por_enlace[quien.first].push_back({autor, mio});
        Despertar_En(ahora + PLAZO_PEDIDO_US);
    }
    for (auto &[id, pedido] : por_enlace) {
        Enlace_Difusion *l = Enlace(id);
        if (l == NULL)
            continue;
        l->credito = std::min(l->credito + MAX_LINEAS_PONERSE_AL_DIA, 4 * MAX_LINEAS_PONERSE_AL_DIA);
        Enviar_Entradas(l, TRAMA_PEDIDO, pedido.data(), std::min((int)pedido.size(), MAX_AUTORES));
    }
    // Asked of a link that no longer holds more than this copy: settled.
    for (auto p = d->pedidos.begin(); p != d->pedidos.end();)
        p = mejor.count(p->first) ? std::next(p) : d->pedidos.erase(p);

}

// ---- The step ----

static std::int64_t Espera(std::int64_t ahora)
{
    return proximo == INT64_MAX ? 0 : std::max<std::int64_t>(proximo - ahora, 1);
}

std::int64_t Difusion_Paso()
{
    Difusion_Estado *d = D();
    std::int64_t ahora = salida.mono(salida.datos);
    proximo = INT64_MAX;
    for (int id : Ids_Enlaces()) {
        Enlace_Difusion *l = Enlace(id);
        if (l == NULL)
            continue;
        // An earlier-build copy hears what this copy holds before the lines it lacks go out.
        if (d->lista && l->clase == ANTIGUA && l->debe_resumen && Resumen_Completo(l) != 0)
            continue;
        int r = Servir(l);
        if (r < 0)
            continue;
        if (r > 0)
            Despertar_En(ahora + PASO_DIFUSION_US);
        if (!d->lista)
            continue;
        std::uint64_t version = Conciliacion_Version();
        if (l->clase == ANTIGUA) {
            int cambio = l->version_dicha != version;
            if (l->debe_resumen || (cambio && ahora - l->ultimo_resumen >= INTERVALO_NOTAS_US))
                Resumen_Completo(l);
            else if (cambio)
                Despertar_En(l->ultimo_resumen + INTERVALO_NOTAS_US);
            continue;
        }
        if (l->version_notas == version && !l->nota_pronta)
            continue;
        int n = Notas_Cambiadas(l, 0);
        if (n == 0) {
            l->version_notas = version;
            l->nota_pronta = 0;
            l->visto = Fin_Cambios();
        } else if (l->nota_pronta || ahora >= l->proxima_nota) {
            l->version_notas = version;
            l->visto = Fin_Cambios();
            Enviar_Notas(l, n);
        } else {
            Despertar_En(l->proxima_nota);
        }
    }
    // The changes every link has looked at go.
    std::uint64_t minimo = Fin_Cambios();
    for (Enlace_Difusion *l : d->enlaces)
        if (l->clase != ANTIGUA)
            minimo = std::min(minimo, l->visto);
    if (minimo > d->primer_cambio) {
        d->cambios.erase(d->cambios.begin(), d->cambios.begin() + (long)(minimo - d->primer_cambio));
        d->primer_cambio = minimo;
    }
    if (!d->lista)
        return Espera(ahora);
    // Now and then one link hears everything that changed, assumed or not: what an assumption
    // missed (a list out of date, a link that broke as a line went) comes to light there.
    if (!d->enlaces.empty() && d->version_repaso != Conciliacion_Version()) {
        if (d->proximo_repaso == 0)
            d->proximo_repaso = ahora + INTERVALO_REPASO_US + g_random_int_range(0, 2000000);
        if (ahora >= d->proximo_repaso) {
            d->version_repaso = Conciliacion_Version();
            d->proximo_repaso = 0;
            Enlace_Difusion *l = d->enlaces[d->turno_repaso++ % d->enlaces.size()];
            if (l->clase != ANTIGUA) {
                int n = Notas_Cambiadas(l, 1);
                if (n > 0)
                    Enviar_Notas(l, n);
            }
        } else {
            Despertar_En(d->proximo_repaso);
        }
    }
    Pedir(ahora);
    return Espera(ahora);
}
