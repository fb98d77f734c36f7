// ISO 639 language code conversion over one static table.
#include "libnxformat/lang_code.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

// Converts a language code by finding it in a static table and following index links to the same
// language's code in another ISO 639 list. The table holds three consecutive runs, one per list,
// whose bounds stand in lang_lists. kr_lang_code_convert looks the input up with find, then walks
// the links until in_list reports an entry inside the wanted run. Nothing is allocated or
// modified, so a returned pointer stays valid for the whole run of the program. Links are absolute
// table indexes, so rows, run bounds and links have to be changed together.
struct LangEntry {
    // Three letters and a terminating zero, or two letters with zeros after them. The terminator
    // lets find hand the field to strcmp and lets the converter return it as a C string.
    char code[4];
    // Index of the next form of the same language; the forms of a language
    // form a cycle (bibliographic, terminology, two-letter). Withdrawn
    // two-letter codes point into their language's cycle without being part
    // of it.
    uint16_t link;
};

// Rows must be in strcmp order within each run, as find does a binary search there. A row that
// links to its own index has no other form, like ace at 2. A full cycle is ger at 149, which links
// to deu at 487, that to de at 536, and that back to 149. Inserting a row shifts those after it,
// so the links to them must be renumbered. No row links to in, iw, ji, jw or mo, so they are
// accepted as input but never answer for another code; sh links to itself and converts to no other
// list.
constexpr LangEntry lang_table[] = {
    // ISO 639-2 bibliographic codes
    {"aar", 504}, {"abk", 505}, {"ace", 2}, {"ach", 3}, {"ada", 4}, {"ady", 5}, {"afa", 6},
    {"afh", 7}, {"afr", 507}, {"ain", 9}, {"aka", 508}, {"akk", 11}, {"alb", 502}, {"ale", 13},
    {"alg", 14}, {"alt", 15}, {"amh", 509}, {"ang", 17}, {"anp", 18}, {"apa", 19}, {"ara", 511},
    {"arc", 21}, {"arg", 510}, {"arm", 492}, {"arn", 24}, {"arp", 25}, {"art", 26}, {"arw", 27},
    {"asm", 512}, {"ast", 29}, {"ath", 30}, {"aus", 31}, {"ava", 513}, {"ave", 506},
    {"awa", 34}, {"aym", 514}, {"aze", 515}, {"bad", 37}, {"bai", 38}, {"bak", 516},
    {"bal", 40}, {"bam", 521}, {"ban", 42}, {"baq", 489}, {"bas", 44}, {"bat", 45}, {"bej", 46},
    {"bel", 517}, {"bem", 48}, {"ben", 522}, {"ber", 50}, {"bho", 51}, {"bih", 519},
    {"bik", 53}, {"bin", 54}, {"bis", 520}, {"bla", 56}, {"bnt", 57}, {"bos", 525}, {"bra", 59},
    {"bre", 524}, {"btk", 61}, {"bua", 62}, {"bug", 63}, {"bul", 518}, {"bur", 498},
    {"byn", 66}, {"cad", 67}, {"cai", 68}, {"car", 69}, {"cat", 526}, {"cau", 71}, {"ceb", 72},
    {"cel", 73}, {"cha", 528}, {"chb", 75}, {"che", 527}, {"chg", 77}, {"chi", 503},
    {"chk", 79}, {"chm", 80}, {"chn", 81}, {"cho", 82}, {"chp", 83}, {"chr", 84}, {"chu", 532},
    {"chv", 533}, {"chy", 87}, {"cmc", 88}, {"cop", 89}, {"cor", 597}, {"cos", 529},
    {"cpe", 92}, {"cpf", 93}, {"cpp", 94}, {"cre", 530}, {"crh", 96}, {"crp", 97}, {"csb", 98},
    {"cus", 99}, {"cze", 485}, {"dak", 101}, {"dan", 535}, {"dar", 103}, {"day", 104},
    {"del", 105}, {"den", 106}, {"dgr", 107}, {"din", 108}, {"div", 537}, {"doi", 110},
    {"dra", 111}, {"dsb", 112}, {"dua", 113}, {"dum", 114}, {"dut", 499}, {"dyu", 116},
    {"dzo", 538}, {"efi", 118}, {"egy", 119}, {"eka", 120}, {"elx", 121}, {"eng", 541},
    {"enm", 123}, {"epo", 542}, {"est", 544}, {"ewe", 539}, {"ewo", 127}, {"fan", 128},
    {"fao", 550}, {"fat", 130}, {"fij", 549}, {"fil", 132}, {"fin", 548}, {"fiu", 134},
    {"fon", 135}, {"fre", 491}, {"frm", 137}, {"fro", 138}, {"frr", 139}, {"frs", 140},
    {"fry", 552}, {"ful", 547}, {"fur", 143}, {"gaa", 144}, {"gay", 145}, {"gba", 146},
    {"gem", 147}, {"geo", 494}, {"ger", 487}, {"gez", 150}, {"gil", 151}, {"gla", 554},
    {"gle", 553}, {"glg", 555}, {"glv", 558}, {"gmh", 156}, {"goh", 157}, {"gon", 158},
    {"gor", 159}, {"got", 160}, {"grb", 161}, {"grc", 162}, {"gre", 488}, {"grn", 556},
    {"gsw", 165}, {"guj", 557}, {"gwi", 167}, {"hai", 168}, {"hat", 564}, {"hau", 559},
    {"haw", 171}, {"heb", 560}, {"her", 567}, {"hil", 174}, {"him", 175}, {"hin", 561},
    {"hit", 177}, {"hmn", 178}, {"hmo", 562}, {"hrv", 563}, {"hsb", 181}, {"hun", 565},
    {"hup", 183}, {"iba", 184}, {"ibo", 571}, {"ice", 493}, {"ido", 575}, {"iii", 572},
    {"ijo", 189}, {"iku", 578}, {"ile", 570}, {"ilo", 192}, {"ina", 568}, {"inc", 194},
    {"ind", 569}, {"ine", 196}, {"inh", 197}, {"ipk", 573}, {"ira", 199}, {"iro", 200},
    {"ita", 577}, {"jav", 582}, {"jbo", 203}, {"jpn", 580}, {"jpr", 205}, {"jrb", 206},
    {"kaa", 207}, {"kab", 208}, {"kac", 209}, {"kal", 589}, {"kam", 211}, {"kan", 591},
    {"kar", 213}, {"kas", 594}, {"kau", 593}, {"kaw", 216}, {"kaz", 588}, {"kbd", 218},
    {"kha", 219}, {"khi", 220}, {"khm", 590}, {"kho", 222}, {"kik", 586}, {"kin", 645},
    {"kir", 598}, {"kmb", 226}, {"kok", 227}, {"kom", 596}, {"kon", 585}, {"kor", 592},
    {"kos", 231}, {"kpe", 232}, {"krc", 233}, {"krl", 234}, {"kro", 235}, {"kru", 236},
    {"kua", 587}, {"kum", 238}, {"kur", 595}, {"kut", 240}, {"lad", 241}, {"lah", 242},
    {"lam", 243}, {"lao", 604}, {"lat", 599}, {"lav", 607}, {"lez", 247}, {"lim", 602},
    {"lin", 603}, {"lit", 605}, {"lol", 251}, {"loz", 252}, {"ltz", 600}, {"lua", 254},
    {"lub", 606}, {"lug", 601}, {"lui", 257}, {"lun", 258}, {"luo", 259}, {"lus", 260},
    {"mac", 495}, {"mad", 262}, {"mag", 263}, {"mah", 609}, {"mai", 265}, {"mak", 266},
    {"mal", 612}, {"man", 268}, {"mao", 496}, {"map", 270}, {"mar", 615}, {"mas", 272},
    {"may", 497}, {"mdf", 274}, {"mdr", 275}, {"men", 276}, {"mga", 277}, {"mic", 278},
    {"min", 279}, {"mis", 280}, {"mkh", 281}, {"mlg", 608}, {"mlt", 617}, {"mnc", 284},
    {"mni", 285}, {"mno", 286}, {"moh", 287}, {"mon", 613}, {"mos", 289}, {"mul", 290},
    {"mun", 291}, {"mus", 292}, {"mwl", 293}, {"mwr", 294}, {"myn", 295}, {"myv", 296},
    {"nah", 297}, {"nai", 298}, {"nap", 299}, {"nau", 619}, {"nav", 628}, {"nbl", 627},
    {"nde", 621}, {"ndo", 623}, {"nds", 305}, {"nep", 622}, {"new", 307}, {"nia", 308},
    {"nic", 309}, {"niu", 310}, {"nno", 625}, {"nob", 620}, {"nog", 313}, {"non", 314},
    {"nor", 626}, {"nqo", 316}, {"nso", 317}, {"nub", 318}, {"nwc", 319}, {"nya", 629},
    {"nym", 321}, {"nyn", 322}, {"nyo", 323}, {"nzi", 324}, {"oci", 630}, {"oji", 631},
    {"ori", 633}, {"orm", 632}, {"osa", 329}, {"oss", 634}, {"ota", 331}, {"oto", 332},
    {"paa", 333}, {"pag", 334}, {"pal", 335}, {"pam", 336}, {"pan", 635}, {"pap", 338},
    {"pau", 339}, {"peo", 340}, {"per", 490}, {"phi", 342}, {"phn", 343}, {"pli", 636},
    {"pol", 637}, {"pon", 346}, {"por", 639}, {"pra", 348}, {"pro", 349}, {"pus", 638},
    {"que", 640}, {"raj", 352}, {"rap", 353}, {"rar", 354}, {"roa", 355}, {"roh", 641},
    {"rom", 357}, {"rum", 500}, {"run", 642}, {"rup", 360}, {"rus", 644}, {"sad", 362},
    {"sag", 650}, {"sah", 364}, {"sai", 365}, {"sal", 366}, {"sam", 367}, {"san", 646},
    {"sas", 369}, {"sat", 370}, {"scn", 371}, {"sco", 372}, {"sel", 373}, {"sem", 374},
    {"sga", 375}, {"sgn", 376}, {"shn", 377}, {"sid", 378}, {"sin", 652}, {"sio", 380},
    {"sit", 381}, {"sla", 382}, {"slo", 501}, {"slv", 654}, {"sma", 385}, {"sme", 649},
    {"smi", 387}, {"smj", 388}, {"smn", 389}, {"smo", 655}, {"sms", 391}, {"sna", 656},
    {"snd", 648}, {"snk", 394}, {"sog", 395}, {"som", 657}, {"son", 397}, {"sot", 661},
    {"spa", 543}, {"srd", 647}, {"srn", 401}, {"srp", 659}, {"srr", 403}, {"ssa", 404},
    {"ssw", 660}, {"suk", 406}, {"sun", 662}, {"sus", 408}, {"sux", 409}, {"swa", 664},
    {"swe", 663}, {"syc", 412}, {"syr", 413}, {"tah", 678}, {"tai", 415}, {"tam", 665},
    {"tat", 676}, {"tel", 666}, {"tem", 419}, {"ter", 420}, {"tet", 421}, {"tgk", 667},
    {"tgl", 671}, {"tha", 668}, {"tib", 484}, {"tig", 426}, {"tir", 669}, {"tiv", 428},
    {"tkl", 429}, {"tlh", 430}, {"tli", 431}, {"tmh", 432}, {"tog", 433}, {"ton", 673},
    {"tpi", 435}, {"tsi", 436}, {"tsn", 672}, {"tso", 675}, {"tuk", 670}, {"tum", 440},
    {"tup", 441}, {"tur", 674}, {"tut", 443}, {"tvl", 444}, {"twi", 677}, {"tyv", 446},
    {"udm", 447}, {"uga", 448}, {"uig", 679}, {"ukr", 680}, {"umb", 451}, {"und", 452},
    {"urd", 681}, {"uzb", 682}, {"vai", 455}, {"ven", 683}, {"vie", 684}, {"vol", 685},
    {"vot", 459}, {"wak", 460}, {"wal", 461}, {"war", 462}, {"was", 463}, {"wel", 486},
    {"wen", 465}, {"wln", 686}, {"wol", 687}, {"xal", 468}, {"xho", 688}, {"yao", 470},
    {"yap", 471}, {"yid", 689}, {"yor", 690}, {"ypk", 474}, {"zap", 475}, {"zbl", 476},
    {"zen", 477}, {"zha", 691}, {"znd", 479}, {"zul", 693}, {"zun", 481}, {"zxx", 482},
    {"zza", 483},
    // ISO 639-2 terminology codes, where they differ
    {"bod", 523}, {"ces", 531}, {"cym", 534}, {"deu", 536}, {"ell", 540}, {"eus", 545},
    {"fas", 546}, {"fra", 551}, {"hye", 566}, {"isl", 576}, {"kat", 584}, {"mkd", 611},
    {"mri", 610}, {"msa", 616}, {"mya", 618}, {"nld", 624}, {"ron", 643}, {"slk", 653},
    {"sqi", 658}, {"zho", 692},
    // ISO 639-1 codes, then the withdrawn in, iw, ji, jw, mo, sh
    {"aa", 0}, {"ab", 1}, {"ae", 33}, {"af", 8}, {"ak", 10}, {"am", 16}, {"an", 22}, {"ar", 20},
    {"as", 28}, {"av", 32}, {"ay", 35}, {"az", 36}, {"ba", 39}, {"be", 47}, {"bg", 64},
    {"bh", 52}, {"bi", 55}, {"bm", 41}, {"bn", 49}, {"bo", 425}, {"br", 60}, {"bs", 58},
    {"ca", 70}, {"ce", 76}, {"ch", 74}, {"co", 91}, {"cr", 95}, {"cs", 100}, {"cu", 85},
    {"cv", 86}, {"cy", 464}, {"da", 102}, {"de", 149}, {"dv", 109}, {"dz", 117}, {"ee", 126},
    {"el", 163}, {"en", 122}, {"eo", 124}, {"es", 399}, {"et", 125}, {"eu", 43}, {"fa", 341},
    {"ff", 142}, {"fi", 133}, {"fj", 131}, {"fo", 129}, {"fr", 136}, {"fy", 141}, {"ga", 153},
    {"gd", 152}, {"gl", 154}, {"gn", 164}, {"gu", 166}, {"gv", 155}, {"ha", 170}, {"he", 172},
    {"hi", 176}, {"ho", 179}, {"hr", 180}, {"ht", 169}, {"hu", 182}, {"hy", 23}, {"hz", 173},
    {"ia", 193}, {"id", 195}, {"ie", 191}, {"ig", 185}, {"ii", 188}, {"ik", 198}, {"in", 195},
    {"io", 187}, {"is", 186}, {"it", 201}, {"iu", 190}, {"iw", 172}, {"ja", 204}, {"ji", 472},
    {"jv", 202}, {"jw", 202}, {"ka", 148}, {"kg", 229}, {"ki", 223}, {"kj", 237}, {"kk", 217},
    {"kl", 210}, {"km", 221}, {"kn", 212}, {"ko", 230}, {"kr", 215}, {"ks", 214}, {"ku", 239},
    {"kv", 228}, {"kw", 90}, {"ky", 225}, {"la", 245}, {"lb", 253}, {"lg", 256}, {"li", 248},
    {"ln", 249}, {"lo", 244}, {"lt", 250}, {"lu", 255}, {"lv", 246}, {"mg", 282}, {"mh", 264},
    {"mi", 269}, {"mk", 261}, {"ml", 267}, {"mn", 288}, {"mo", 358}, {"mr", 271}, {"ms", 273},
    {"mt", 283}, {"my", 65}, {"na", 300}, {"nb", 312}, {"nd", 303}, {"ne", 306}, {"ng", 304},
    {"nl", 115}, {"nn", 311}, {"no", 315}, {"nr", 302}, {"nv", 301}, {"ny", 320}, {"oc", 325},
    {"oj", 326}, {"om", 328}, {"or", 327}, {"os", 330}, {"pa", 337}, {"pi", 344}, {"pl", 345},
    {"ps", 350}, {"pt", 347}, {"qu", 351}, {"rm", 356}, {"rn", 359}, {"ro", 358}, {"ru", 361},
    {"rw", 224}, {"sa", 368}, {"sc", 400}, {"sd", 393}, {"se", 386}, {"sg", 363}, {"sh", 651},
    {"si", 379}, {"sk", 383}, {"sl", 384}, {"sm", 390}, {"sn", 392}, {"so", 396}, {"sq", 12},
    {"sr", 402}, {"ss", 405}, {"st", 398}, {"su", 407}, {"sv", 411}, {"sw", 410}, {"ta", 416},
    {"te", 418}, {"tg", 422}, {"th", 424}, {"ti", 427}, {"tk", 439}, {"tl", 423}, {"tn", 437},
    {"to", 434}, {"tr", 442}, {"ts", 438}, {"tt", 417}, {"tw", 445}, {"ty", 414}, {"ug", 449},
    {"uk", 450}, {"ur", 453}, {"uz", 454}, {"ve", 456}, {"vi", 457}, {"vo", 458}, {"wa", 466},
    {"wo", 467}, {"xh", 469}, {"yi", 472}, {"yo", 473}, {"za", 478}, {"zh", 78}, {"zu", 480},
};

// One run of lang_table: it covers start up to, but not including, start + count.
struct LangList {
    int start;
    int count;
};
// Subscripted with the KRLangCodespace value, so the order must stay that of the enum. The runs
// join without a gap: 0 + 484 = 484, 484 + 20 = 504, 504 + 190 = 694. A code added to one run
// raises that run's count and the start of each run after it.
constexpr LangList lang_lists[] = {{0, 484}, {484, 20}, {504, 190}};

// Ties the table length to the end of the last run, 504 + 190. It checks neither the sort order,
// nor the links, nor where the runs divide, so a row moved between runs still compiles.
static_assert(std::size(lang_table) == 694);

// The index alone tells which list an entry belongs to. For list 1, indexes 484 to 503 answer true
// and 504 answers false. The list number is used as a subscript unchecked, so the caller must
// already have limited it to 0 to 2.
bool in_list(int index, int list)
{
    return index >= lang_lists[list].start &&
           index < lang_lists[list].start + lang_lists[list].count;
}

// Returns the table index of an exact match, or -1. The argument must be a zero-terminated string,
// as it goes to strcmp without a null check.
int find(const char *lang)
{
    // Each run is searched separately because the table as a whole is not sorted: zza at 483 is
    // followed by bod at 484. No code stands in two runs, so the order of the searches does not
    // affect the result.
    for (const LangList &l : lang_lists) {
        // Both bounds are inclusive, hence the - 1; the search of a run ends without a match once
        // lo passes hi.
        int lo = l.start, hi = l.start + l.count - 1;
        while (lo <= hi) {
            // Searching the third run for de starts with 504 and 693 and probes 598 (ky), 550
            // (fo), 526 (ca), 538 (dz), 532 (cu), 535 (da) and then 536, the match.
            const int mid = lo + (hi - lo) / 2;
            const int cmp = strcmp(lang, lang_table[mid].code);
            if (!cmp)
                return mid;
            if (cmp < 0)
                hi = mid - 1;
            else
                lo = mid + 1;
        }
    }
    // Reached after all three runs fail, which is also how an empty string or an upper-case code
    // such as ENG ends.
    return -1;
}

} // namespace

// Looks the code up once, then makes one walk along its links, or two when the terminology list is
// asked for and the language has no entry there. For example, ger becomes deu for the terminology
// list and de for the two-letter list.
const char *kr_lang_code_convert(const char *lang, int target_codespace)
{
    // The target is used to subscript lang_lists, so a value outside the enum has to be turned
    // away before the walk.
    if (target_codespace < 0 || target_codespace > KR_LANG_ISO639_1)
        return nullptr;
    const int entry = find(lang);
    if (entry < 0)
        return nullptr;
    // Runs at most twice: the second pass has the bibliographic list as its target, and with that
    // target a failed walk returns null.
    for (;;) {
        // The fallback pass starts again from the entry that was found, not from where the first
        // walk stopped.
        int i = entry;
        // Three steps cover the longest cycle, which has one form per list. They also suffice for
        // a withdrawn code outside the cycle: mo goes to rum and then to ron, and it is itself the
        // two-letter answer.
        for (int step = 0; step < 3; step++) {
            // The entry itself is tested before its link is followed, so a code already in the
            // target list comes back unchanged: iw asked for as a two-letter code stays iw and
            // does not become he.
            if (in_list(i, target_codespace))
                return lang_table[i].code;
            // An entry that links to itself stays in place here, so the remaining steps repeat the
            // same test harmlessly.
            i = lang_table[i].link;
        }
        // Only the terminology list has a fallback. A language without a two-letter code, such as
        // ace, gives null when that list is asked for.
        if (target_codespace != KR_LANG_ISO639_2_TERM)
            return nullptr;
        // The terminology run holds just the codes that differ from the bibliographic ones. So eng
        // finds nothing in its cycle of eng and en on the first pass, and the second pass returns
        // eng.
        target_codespace = KR_LANG_ISO639_2_BIBL;
    }
}
