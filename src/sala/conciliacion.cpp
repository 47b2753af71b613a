// Which lines this copy holds and which another copy lacks.
//
// Per author: `completo`, every number up to it held, and the numbers held above it (`sueltas`,
// ascending), folded into `completo` as the gaps fill. The lines kept to serve hang from their
// author by number and from one index by the moment this copy first had them (`recibida`, its own
// clock: the author's may be anything), oldest first, which says which go when there are too many
// or they leave the day's window. An author with no line kept and nothing new for a day is
// forgotten, and so is one whose link went before anyone else confirmed it; what it had reached is
// remembered apart (a bounded list), so that its lines coming back are not taken as new.
//
// A line served carries as base the lowest number whose lines below it the receiver may count as
// settled: its own number when this copy holds every line before it (those it keeps go out first,
// in the same catch-up, and the rest are gone here), else one past this copy's `completo`. So the
// receiver's summary reaches this copy's once all it keeps has crossed, and nothing this copy lacks
// is settled by it.
#include "conciliacion.hpp"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

struct Autor;

struct Guardada {
    Autor *autor;
    std::uint64_t secuencia;
    std::int64_t momento, recibida;
    std::size_t largo_nick, largo_texto;
    char *cadenas;  // the nick, a zero, the text, a zero
};

struct Autor {
    Id_Autor id;
    int indice;  // order of arrival: settles ties between moments the same way every run
    std::uint64_t completo;
    std::vector<std::uint64_t> sueltas;
    std::map<std::uint64_t, Guardada *> guardadas;
    std::uint64_t ronda;           // the catch-up during which completo_otro was set
    std::uint64_t completo_otro;  // the other copy's completo for this author, in that catch-up
    std::int64_t actividad;       // this copy's clock: when a line of it was last newly held
};

struct Por_Momento {
    bool operator()(const Guardada *a, const Guardada *b) const
    {
        if (a->recibida != b->recibida)
            return a->recibida < b->recibida;
        if (a->autor->indice != b->autor->indice)
            return a->autor->indice < b->autor->indice;
        return a->secuencia < b->secuencia;
    }
};

// Author ids come from the network: the hash is keyed per process so that nobody can choose ids
// that all fall in one bucket.
static std::uint64_t clave_hash[2];

static std::uint64_t Mezclar(std::uint64_t x)
{
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

struct Hash_Autor {
    std::size_t operator()(const Id_Autor &id) const
    {
        std::uint64_t w[2];
        memcpy(w, id.b, sizeof w);
        return (std::size_t)Mezclar(Mezclar(w[0] ^ clave_hash[0]) ^ w[1] ^ clave_hash[1]);
    }
};

struct Igual_Autor {
    bool operator()(const Id_Autor &a, const Id_Autor &b) const { return memcmp(a.b, b.b, LONG_AUTOR) == 0; }
};

struct Conciliacion_Estado {
    Id_Autor propio;
    Autor *autor_propio;
    std::uint64_t ultima;  // one's own last number
    std::unordered_map<Id_Autor, Autor *, Hash_Autor, Igual_Autor> por_id;
    std::vector<Autor *> autores;
    std::set<Guardada *, Por_Momento> por_momento;
    std::size_t sueltas;
    std::uint64_t version;
    std::uint64_t rondas;
    std::int64_t ultima_purga_autores;
    // Authors forgotten, with the completo they had: oldest first, at most MAX_OLVIDADOS.
    std::unordered_map<Id_Autor, std::uint64_t, Hash_Autor, Igual_Autor> olvidados;
    std::vector<Id_Autor> orden_olvidados;
    std::size_t primero_olvidado;
};

static Conciliacion_Estado *estado;

static Conciliacion_Estado *Nuevo_Estado()
{
    if (clave_hash[0] == 0 && clave_hash[1] == 0) {
        clave_hash[0] = (std::uint64_t)g_random_int() << 32 | g_random_int();
        clave_hash[1] = (std::uint64_t)g_random_int() << 32 | g_random_int() | 1;
    }
    Conciliacion_Estado *e = new Conciliacion_Estado();
    e->por_id.reserve(MAX_AUTORES);
    return e;
}

static Conciliacion_Estado *E()
{
    if (estado == NULL)
        estado = Nuevo_Estado();
    return estado;
}

void Conciliacion_Liberar(Conciliacion_Estado *e)
{
    if (e == NULL)
        return;
    for (Guardada *g : e->por_momento) {
        g_free(g->cadenas);
        delete g;
    }
    for (Autor *a : e->autores)
        delete a;
    delete e;
}

Conciliacion_Estado *Conciliacion_Cambiar(Conciliacion_Estado *otro)
{
    Conciliacion_Estado *antes = E();
    estado = otro != NULL ? otro : Nuevo_Estado();
    return antes;
}

static Autor *Buscar(Conciliacion_Estado *e, const Id_Autor &id)
{
    auto i = e->por_id.find(id);
    return i == e->por_id.end() ? NULL : i->second;
}

static Autor *Crear(Conciliacion_Estado *e, const Id_Autor &id)
{
    Autor *a = new Autor();
    a->id = id;
    a->indice = e->autores.empty() ? 0 : e->autores.back()->indice + 1;
    e->autores.push_back(a);
    e->por_id[id] = a;
    auto o = e->olvidados.find(id);
    if (o != e->olvidados.end()) {
        a->completo = o->second;
        e->olvidados.erase(o);
    }
    return a;
}

static void Recordar_Olvidado(Conciliacion_Estado *e, const Autor *a)
{
    if (a->completo == 0)
        return;
    e->olvidados[a->id] = a->completo;
    e->orden_olvidados.push_back(a->id);
    // An id may stand in the order more than once (forgotten, known again, forgotten): the oldest
    // record goes first all the same.
    while (e->olvidados.size() > (std::size_t)MAX_OLVIDADOS && e->primero_olvidado < e->orden_olvidados.size())
        e->olvidados.erase(e->orden_olvidados[e->primero_olvidado++]);
    if (e->primero_olvidado > (std::size_t)MAX_OLVIDADOS ||
        e->orden_olvidados.size() > 4 * (std::size_t)MAX_OLVIDADOS) {
        std::vector<Id_Autor> quedan;
        for (std::size_t i = e->primero_olvidado; i < e->orden_olvidados.size(); i++)
            if (e->olvidados.count(e->orden_olvidados[i]))
                quedan.push_back(e->orden_olvidados[i]);
        e->orden_olvidados.swap(quedan);
        e->primero_olvidado = 0;
    }
}

// Folds into `completo` the numbers held right after it, and drops those at or below it.
static void Avanzar(Conciliacion_Estado *e, Autor *a)
{
    std::size_t k = 0;
    while (k < a->sueltas.size() && a->sueltas[k] - 1 <= a->completo) {
        a->completo = std::max(a->completo, a->sueltas[k]);
        k++;
    }
    if (k > 0) {
        a->sueltas.erase(a->sueltas.begin(), a->sueltas.begin() + (std::ptrdiff_t)k);
        e->sueltas -= k;
    }
}

static void Asentar(Conciliacion_Estado *e, Autor *a, std::uint64_t hasta)
{
    if (hasta <= a->completo)
        return;
    a->completo = hasta;
    Avanzar(e, a);
    e->version++;
}

// Gives up the author's lowest gap: whatever is missing below its lowest loose number counts as held.
static void Ceder_Hueco(Conciliacion_Estado *e, Autor *a)
{
    Asentar(e, a, a->sueltas.front());
}

static bool Tenida(const Autor *a, std::uint64_t s)
{
    return s <= a->completo || std::binary_search(a->sueltas.begin(), a->sueltas.end(), s);
}

static void Marcar_Tenida(Conciliacion_Estado *e, Autor *a, std::uint64_t s)
{
    e->version++;
    if (s == a->completo + 1) {
        a->completo = s;
        Avanzar(e, a);
        return;
    }
    a->sueltas.insert(std::upper_bound(a->sueltas.begin(), a->sueltas.end(), s), s);
    e->sueltas++;
    if (a->sueltas.size() > (std::size_t)MAX_SUELTAS_AUTOR)
        Ceder_Hueco(e, a);
    while (e->sueltas > (std::size_t)MAX_SUELTAS) {
        Autor *mas = a;
        for (Autor *otro : e->autores)
            if (otro->sueltas.size() > mas->sueltas.size())
                mas = otro;
        Ceder_Hueco(e, mas);
    }
}

static void Quitar(Conciliacion_Estado *e, std::set<Guardada *, Por_Momento>::iterator i)
{
    Guardada *g = *i;
    g->autor->guardadas.erase(g->secuencia);
    e->por_momento.erase(i);
    g_free(g->cadenas);
    delete g;
}

static void Guardar(Conciliacion_Estado *e, Autor *a, const Linea_Trama *l)
{
    if (a->guardadas.count(l->secuencia))
        return;
    Guardada *g = new Guardada();
    g->autor = a;
    g->secuencia = l->secuencia;
    g->momento = l->momento;
    g->recibida = l->recibida;
    g->largo_nick = strnlen(l->nick, MAX_NICK_TRAMA);
    g->largo_texto = strnlen(l->texto, MAX_TEXTO_TRAMA);
    g->cadenas = (char *)g_malloc(g->largo_nick + g->largo_texto + 2);
    memcpy(g->cadenas, l->nick, g->largo_nick);
    g->cadenas[g->largo_nick] = '\0';
    memcpy(g->cadenas + g->largo_nick + 1, l->texto, g->largo_texto);
    g->cadenas[g->largo_nick + 1 + g->largo_texto] = '\0';
    a->guardadas.emplace(g->secuencia, g);
    e->por_momento.insert(g);
    if (e->por_momento.size() > (std::size_t)MAX_LINEAS_RETENIDAS)
        Quitar(e, e->por_momento.begin());
}

static std::int64_t Limite_Ventana(std::int64_t ahora)
{
    return ahora < INT64_MIN + VENTANA_PONERSE_AL_DIA_US ? INT64_MIN : ahora - VENTANA_PONERSE_AL_DIA_US;
}

static void Quitar_Autor(Conciliacion_Estado *e, Autor *a, int recordar)
{
    while (!a->guardadas.empty())
        Quitar(e, e->por_momento.find(a->guardadas.begin()->second));
    if (recordar)
        Recordar_Olvidado(e, a);
    e->sueltas -= a->sueltas.size();
    e->por_id.erase(a->id);
    e->autores.erase(std::find(e->autores.begin(), e->autores.end(), a));
    delete a;
    e->version++;
}

// Lines older than the window are no longer served, and authors with nothing kept and nothing new
// within it are forgotten: the table makes room by itself.
static void Purgar(Conciliacion_Estado *e, std::int64_t ahora)
{
    std::int64_t limite = Limite_Ventana(ahora);
    while (!e->por_momento.empty() && (*e->por_momento.begin())->recibida < limite)
        Quitar(e, e->por_momento.begin());
    if (ahora - e->ultima_purga_autores < VENTANA_PONERSE_AL_DIA_US / 24 && e->ultima_purga_autores != 0)
        return;
    e->ultima_purga_autores = ahora;
    std::vector<Autor *> viejos;
    for (Autor *a : e->autores)
        if (a != e->autor_propio && a->guardadas.empty() && a->actividad < limite)
            viejos.push_back(a);
    for (Autor *a : viejos)
        Quitar_Autor(e, a, 1);
}

void Conciliacion_Purgar(std::int64_t ahora) { Purgar(E(), ahora); }

void Conciliacion_Iniciar(const Id_Autor *propio, std::uint64_t ultima)
{
    Conciliacion_Liberar(estado);
    estado = Nuevo_Estado();
    estado->propio = *propio;
    estado->ultima = ultima;
    estado->autor_propio = Crear(estado, *propio);
    estado->autor_propio->completo = ultima;
}

void Conciliacion_Numerar_Sobre(std::uint64_t usada)
{
    Conciliacion_Estado *e = E();
    e->ultima = std::max(e->ultima, usada);
}

const Id_Autor *Conciliacion_Autor_Propio()
{
    return &E()->propio;
}

static std::uint64_t Alto(const Autor *a)
{
    return a->sueltas.empty() ? a->completo : std::max(a->completo, a->sueltas.back());
}

Toma_Linea Conciliacion_Tomar(const Linea_Trama *l)
{
    Conciliacion_Estado *e = E();
    if (l->secuencia == 0 || l->secuencia > MAX_SECUENCIA)
        return LINEA_RECHAZADA;
    Autor *a = Buscar(e, l->autor);
    // A number of one's own never given, or one far past everything known of its author, is
    // forged: taken, it would make the author's real lines look held already.
    if (a != NULL && a == e->autor_propio && l->secuencia > e->ultima)
        return LINEA_FALSA;
    if (a != NULL && l->secuencia - Alto(a) > SALTO_MAXIMO && l->secuencia > Alto(a))
        return LINEA_FALSA;
    if (a == NULL) {
        if (e->autores.size() >= (std::size_t)MAX_AUTORES)
            return LINEA_RECHAZADA;
        a = Crear(e, l->autor);
        if (l->secuencia > a->completo && l->secuencia - a->completo > SALTO_MAXIMO && a->completo > 0) {
            Quitar_Autor(e, a, 1);  // known before it was forgotten: the same bound
            return LINEA_FALSA;
        }
    }
    if (l->atrasada && l->base > 1)
        Asentar(e, a, std::min(l->base, l->secuencia) - 1);
    Toma_Linea r = LINEA_REPETIDA;
    if (!Tenida(a, l->secuencia)) {
        Marcar_Tenida(e, a, l->secuencia);
        a->actividad = std::max(a->actividad, l->recibida);
        r = LINEA_NUEVA;
    }
    // A line held but not kept (one's own from the store, or one only settled) is kept now.
    Guardar(e, a, l);
    return r;
}

// Cut at `tam` bytes on a character boundary.
static void Copiar_Cadena(char *destino, std::size_t tam, const char *origen)
{
    g_strlcpy(destino, origen, tam);
    const char *fin;
    if (!g_utf8_validate(destino, -1, &fin))
        destino[fin - destino] = '\0';
}

// One's own highest number. It follows one's own lines and the store's reservations alone, never
// what others claim of this author.
static std::uint64_t Ultima_Propia(Conciliacion_Estado *e)
{
    if (e->autor_propio == NULL)
        e->autor_propio = Crear(e, e->propio);
    return e->ultima;
}

std::uint64_t Conciliacion_Ultima_Propia() { return Ultima_Propia(E()); }

void Conciliacion_Linea_Propia(const char *nick, const char *texto, std::int64_t ahora, Linea_Trama *l)
{
    Conciliacion_Estado *e = E();
    Purgar(e, ahora);
    std::uint64_t ultima = Ultima_Propia(e);
    Autor *a = e->autor_propio;
    memset(l, 0, sizeof *l);
    l->autor = e->propio;
    l->secuencia = std::min(ultima + 1, MAX_SECUENCIA);
    l->momento = ahora;
    l->recibida = ahora;
    Copiar_Cadena(l->nick, sizeof l->nick, nick);
    Copiar_Cadena(l->texto, sizeof l->texto, texto);
    e->ultima = l->secuencia;
    Marcar_Tenida(e, a, l->secuencia);
    Guardar(e, a, l);
}

int Conciliacion_Resumen(Entrada_Resumen *r, int max)
{
    int n = 0;
    for (Autor *a : E()->autores) {
        if (n >= max)
            break;
        if (a->completo == 0)
            continue;  // the same as no entry
        r[n].autor = a->id;
        r[n].completo = a->completo;
        n++;
    }
    return n;
}

namespace {
struct Cursor {
    Autor *autor;
    std::map<std::uint64_t, Guardada *>::const_iterator i;
};
// The heap's top is the cursor whose next line is the oldest.
struct Mas_Reciente {
    bool operator()(const Cursor &a, const Cursor &b) const { return Por_Momento()(b.i->second, a.i->second); }
};
}  // namespace

int Conciliacion_Faltan(const Entrada_Resumen *r, int n, std::int64_t ahora, int max,
                        void (*enviar)(void *datos, const Linea_Trama *l), void *datos)
{
    return Conciliacion_Servir(r, n, 0, ahora, max, enviar, datos);
}

int Conciliacion_Servir(const Entrada_Resumen *r, int n, int solo_nombrados, std::int64_t ahora, int max,
                        void (*enviar)(void *datos, const Linea_Trama *l), void *datos)
{
    Conciliacion_Estado *e = E();
    if (max <= 0)
        return 0;
    Purgar(e, ahora);
    std::uint64_t ronda = ++e->rondas;
    for (int k = 0; k < n; k++) {
        Autor *a = Buscar(e, r[k].autor);
        if (a == NULL)
            continue;
        if (a->ronda != ronda)
            a->completo_otro = r[k].completo;
        else  // named twice: the larger, so that nothing goes twice
            a->completo_otro = std::max(a->completo_otro, r[k].completo);
        a->ronda = ronda;
    }
    // Authors merged oldest line first (each author's in order of number), so that a catch-up cut
    // at `max` brings the oldest of the whole conversation and the next one goes on from there.
    std::vector<Cursor> monton;
    for (Autor *a : e->autores) {
        if (solo_nombrados && a->ronda != ronda)
            continue;
        std::uint64_t desde = a->ronda == ronda ? a->completo_otro : 0;
        auto i = a->guardadas.upper_bound(desde);
        if (i != a->guardadas.end())
            monton.push_back({a, i});
    }
    std::make_heap(monton.begin(), monton.end(), Mas_Reciente());
    Linea_Trama l;
    int enviadas = 0;
    while (enviadas < max && !monton.empty()) {
        std::pop_heap(monton.begin(), monton.end(), Mas_Reciente());
        Cursor &c = monton.back();
        const Guardada *g = c.i->second;
        l.autor = c.autor->id;
        l.secuencia = g->secuencia;
        l.momento = g->momento;
        l.recibida = g->recibida;
        l.atrasada = 1;
        l.base = g->secuencia <= c.autor->completo ? g->secuencia : c.autor->completo + 1;
        memcpy(l.nick, g->cadenas, g->largo_nick + 1);
        memcpy(l.texto, g->cadenas + g->largo_nick + 1, g->largo_texto + 1);
        enviar(datos, &l);
        enviadas++;
        if (++c.i == c.autor->guardadas.end())
            monton.pop_back();
        else
            std::push_heap(monton.begin(), monton.end(), Mas_Reciente());
    }
    return enviadas;
}

int Conciliacion_Nos_Falta(const Entrada_Resumen *r, int n)
{
    Conciliacion_Estado *e = E();
    for (int k = 0; k < n; k++) {
        const Autor *a = Buscar(e, r[k].autor);
        if (a != NULL ? r[k].completo > a->completo
                      : r[k].completo > 0 && e->autores.size() < (std::size_t)MAX_AUTORES)
            return 1;
    }
    return 0;
}

int Conciliacion_Conoce(const Id_Autor *id) { return Buscar(E(), *id) != NULL; }

void Conciliacion_Olvidar_Autor(const Id_Autor *id, int recordar)
{
    Conciliacion_Estado *e = E();
    Autor *a = Buscar(e, *id);
    if (a == NULL || a == e->autor_propio)
        return;
    Quitar_Autor(e, a, recordar);
}

std::uint64_t Conciliacion_Completo(const Id_Autor *id)
{
    const Autor *a = Buscar(E(), *id);
    return a != NULL ? a->completo : 0;
}

std::uint64_t Conciliacion_Alto(const Id_Autor *id)
{
    const Autor *a = Buscar(E(), *id);
    return a != NULL ? Alto(a) : 0;
}

int Conciliacion_Olvidados() { return (int)E()->olvidados.size(); }

std::uint64_t Conciliacion_Version()
{
    return E()->version;
}

int Conciliacion_Autores()
{
    return (int)E()->autores.size();
}

int Conciliacion_Retenidas()
{
    return (int)E()->por_momento.size();
}

int Conciliacion_Sueltas()
{
    return (int)E()->sueltas;
}
