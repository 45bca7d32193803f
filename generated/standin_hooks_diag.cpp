// Stand-in bodies, in the shape of the title's own functions, of the debug menu, the guest
// log and co-op session functions and the frontend functions that the host's diagnostic
// hooks replace: what each does is what the hooks rely on.
#include "ppc_recomp_shared.h"
#include "standin.h"
#include "standin_hooks.h"

using namespace standin_hooks;

namespace {
constexpr uint32_t kVtBool = 0x8206C738;
constexpr uint32_t kVtInt = 0x8206C768;
constexpr uint32_t kVtAction = 0x8206C8A4;
constexpr uint32_t kVtSelector = 0x8206C8E4;
constexpr uint32_t kVtOther = 0x8206C000;

uint32_t PutText(uint8_t* base, uint32_t& at, const char* text) {
  const uint32_t start = at;
  for (uint32_t i = 0;; ++i) {
    PPC_STORE_U8(at++, uint8_t(text[i]));
    if (text[i] == 0) break;
  }
  return start;
}

void Node(uint8_t* base, uint32_t node, uint32_t vtable, uint32_t label, uint32_t w32, uint32_t w36,
          uint32_t w40) {
  StandinFill(base, node, kMenuNodeSize, 0);
  PPC_STORE_U32(node, vtable);
  PPC_STORE_U32(node + 20, label);
  PPC_STORE_U32(node + 32, w32);
  PPC_STORE_U32(node + 36, w36);
  PPC_STORE_U32(node + 40, w40);
}
}  // namespace

// The debug-menu build, r3 = the menu object: one node of each kind, an "other" and an
// unlabelled one, each handed to the node registration (the action node last).
PPC_FUNC_IMPL(sub_824AB2E0) {
  const uint32_t object = ctx.r3.u32;
  PPC_STORE_U32(kMenuBuilds, PPC_LOAD_U32(kMenuBuilds) + 1);
  uint32_t text = kMenuTexts;
  const uint32_t low = PutText(base, text, "LOW");
  const uint32_t mid = PutText(base, text, "MID");
  const uint32_t high = PutText(base, text, "HIGH");
  PPC_STORE_U32(kMenuOptions, low);
  PPC_STORE_U32(kMenuOptions + 4, mid);
  PPC_STORE_U32(kMenuOptions + 8, high);
  PPC_STORE_U8(kMenuBool, 0);
  PPC_STORE_U32(kMenuInt, 0);
  PPC_STORE_U32(kMenuIndex, 0);
  const uint32_t n = kMenuNodeSize;
  Node(base, kMenuNodes, kVtBool, PutText(base, text, "STANDIN SWITCH"), kMenuBool, 0, 0);
  Node(base, kMenuNodes + n, kVtInt, PutText(base, text, "STANDIN NUMBER"), kMenuInt, 0, 3);
  Node(base, kMenuNodes + 2 * n, kVtSelector, PutText(base, text, "STANDIN SELECTOR"), kMenuOptions,
       kMenuIndex, 3);
  Node(base, kMenuNodes + 3 * n, kVtOther, PutText(base, text, "STANDIN OTHER"), 0, 0, 0);
  Node(base, kMenuNodes + 4 * n, kVtBool, 0, kMenuBool, 0, 0);
  Node(base, kMenuNodes + 5 * n, kVtAction, PutText(base, text, "STANDIN ACTION"),
       kMenuActionCallback, 0, 0);
  PPC_STORE_U32(object, kMenuVtable);
  PPC_STORE_U32(object + 36, kMenuNodes);
  const uint32_t saved = uint32_t(ctx.lr);
  // The registration also sees the object itself and a node twice; neither counts again.
  for (uint32_t node : {object, kMenuNodes, kMenuNodes, kMenuNodes + n, kMenuNodes + 2 * n,
                        kMenuNodes + 3 * n, kMenuNodes + 4 * n, kMenuNodes + 5 * n}) {
    ctx.r3.u64 = node;
    ctx.lr = 0x824AB2E4;
    sub_824A8528(ctx, base);
  }
  ctx.lr = saved;
  ctx.r3.u64 = object;
}
PPC_WEAK_FUNC(sub_824AB2E0);

// The teardown of a menu object: its word 0 cleared.
PPC_FUNC_IMPL(sub_824AA970) {
  PPC_STORE_U32(ctx.r3.u32, 0);
  ctx.r3.u64 = 0;
}
PPC_WEAK_FUNC(sub_824AA970);

// The node registration: hands the node back.
PPC_FUNC_IMPL(sub_824A8528) { (void)ctx, (void)base; }
PPC_WEAK_FUNC(sub_824A8528);

// The debug menu's action callback: records r3.
PPC_FUNC_IMPL(sub_829BCF00) {
  PPC_STORE_U32(kMenuActionValue, ctx.r3.u32);
  PPC_STORE_U32(kMenuActionCalls, PPC_LOAD_U32(kMenuActionCalls) + 1);
}
PPC_WEAK_FUNC(sub_829BCF00);

// Widget creation by name: a widget for every name.
PPC_FUNC_IMPL(sub_82784588) { ctx.r3.u64 = ctx.r4.u32 != 0 ? kMadeWidget : 0; }
PPC_WEAK_FUNC(sub_82784588);

// The co-op session functions: each a fixed result.
#define TG_SEAT_BODY(address, result)                   \
  PPC_FUNC_IMPL(sub_##address) { ctx.r3.u64 = result; } \
  PPC_WEAK_FUNC(sub_##address);
TG_SEAT_BODY(8254E5B0, 0x829BE500)
TG_SEAT_BODY(825547E8, 1)
TG_SEAT_BODY(8253F0E8, 8)
TG_SEAT_BODY(8254B2D8, 3)
TG_SEAT_BODY(8254B098, 4)
TG_SEAT_BODY(8254A7C0, 5)
TG_SEAT_BODY(82558650, 6)
TG_SEAT_BODY(8253E8E0, 7)
TG_SEAT_BODY(8252CEC0, 9)
TG_SEAT_BODY(82517D68, 10)

// The frontend functions the probes count and sample: r3 comes back as it went in.
#define TG_KEEP_R3_BODY(address)                          \
  PPC_FUNC_IMPL(sub_##address) { (void)ctx, (void)base; } \
  PPC_WEAK_FUNC(sub_##address);
TG_KEEP_R3_BODY(82815B80)
TG_KEEP_R3_BODY(82814A50)
TG_KEEP_R3_BODY(828168D0)
TG_KEEP_R3_BODY(8272EB40)
TG_KEEP_R3_BODY(8273C870)
TG_KEEP_R3_BODY(8272EC50)
TG_KEEP_R3_BODY(82763900)
TG_KEEP_R3_BODY(82753FF8)
TG_KEEP_R3_BODY(8274C488)
TG_KEEP_R3_BODY(8273C298)
TG_KEEP_R3_BODY(821C3380)
TG_KEEP_R3_BODY(82332528)
TG_KEEP_R3_BODY(82463648)
TG_KEEP_R3_BODY(82466CB8)
TG_KEEP_R3_BODY(828023B8)
TG_KEEP_R3_BODY(82802408)
TG_KEEP_R3_BODY(82803678)
TG_KEEP_R3_BODY(828036F0)
TG_KEEP_R3_BODY(82803928)
TG_KEEP_R3_BODY(82803ED0)
TG_KEEP_R3_BODY(82804808)
TG_KEEP_R3_BODY(82804840)
TG_KEEP_R3_BODY(828048C0)
TG_KEEP_R3_BODY(82804D98)
TG_KEEP_R3_BODY(82804DB0)
TG_KEEP_R3_BODY(82805C38)
TG_KEEP_R3_BODY(82805D70)
TG_KEEP_R3_BODY(82806000)
TG_KEEP_R3_BODY(828064F8)
TG_KEEP_R3_BODY(82807E48)
TG_KEEP_R3_BODY(82807EA8)
TG_KEEP_R3_BODY(82809A70)
TG_KEEP_R3_BODY(82809AB0)
TG_KEEP_R3_BODY(8280BA10)
TG_KEEP_R3_BODY(8280BB08)
TG_KEEP_R3_BODY(8280BBA0)
TG_KEEP_R3_BODY(8280BD38)
TG_KEEP_R3_BODY(8280BEB8)
TG_KEEP_R3_BODY(8280D438)
TG_KEEP_R3_BODY(8280D440)
TG_KEEP_R3_BODY(8280D448)
TG_KEEP_R3_BODY(8280D458)
TG_KEEP_R3_BODY(8280DDF8)
TG_KEEP_R3_BODY(8280DE00)
TG_KEEP_R3_BODY(8280E308)
TG_KEEP_R3_BODY(8280E978)
TG_KEEP_R3_BODY(8280FD98)
TG_KEEP_R3_BODY(8280FEB0)
TG_KEEP_R3_BODY(8280FF30)
TG_KEEP_R3_BODY(82810160)
TG_KEEP_R3_BODY(82810210)
TG_KEEP_R3_BODY(82810628)
TG_KEEP_R3_BODY(82810698)
TG_KEEP_R3_BODY(82810708)
TG_KEEP_R3_BODY(828107D8)
TG_KEEP_R3_BODY(82810960)
TG_KEEP_R3_BODY(828109D8)
TG_KEEP_R3_BODY(82810A60)
TG_KEEP_R3_BODY(82810AF0)
TG_KEEP_R3_BODY(82814A98)
TG_KEEP_R3_BODY(82814AE8)
TG_KEEP_R3_BODY(82815A78)
TG_KEEP_R3_BODY(82815BC8)
TG_KEEP_R3_BODY(82815C18)
TG_KEEP_R3_BODY(828162C8)
TG_KEEP_R3_BODY(82816368)
TG_KEEP_R3_BODY(82816920)
TG_KEEP_R3_BODY(82816970)
TG_KEEP_R3_BODY(82816AA8)
TG_KEEP_R3_BODY(82816BB0)
TG_KEEP_R3_BODY(8281A5E0)
TG_KEEP_R3_BODY(8281B8E0)
TG_KEEP_R3_BODY(8281BB70)
TG_KEEP_R3_BODY(8281C0A8)
TG_KEEP_R3_BODY(8281C370)
TG_KEEP_R3_BODY(8280D300)
TG_KEEP_R3_BODY(8280B990)
TG_KEEP_R3_BODY(8280DCD8)
TG_KEEP_R3_BODY(82805738)
TG_KEEP_R3_BODY(828058E0)
TG_KEEP_R3_BODY(828065D0)
TG_KEEP_R3_BODY(82808900)
TG_KEEP_R3_BODY(82809608)
TG_KEEP_R3_BODY(82809698)
TG_KEEP_R3_BODY(82817E20)
TG_KEEP_R3_BODY(82818030)
TG_KEEP_R3_BODY(8281A890)
TG_KEEP_R3_BODY(8281ACB8)
TG_KEEP_R3_BODY(8281D268)
TG_KEEP_R3_BODY(8281D5C0)
TG_KEEP_R3_BODY(8275CD58)
TG_KEEP_R3_BODY(82763240)
TG_KEEP_R3_BODY(82813940)
TG_KEEP_R3_BODY(82784508)
TG_KEEP_R3_BODY(8273A510)
TG_KEEP_R3_BODY(82812098)
TG_KEEP_R3_BODY(82816128)
TG_KEEP_R3_BODY(82803570)
TG_KEEP_R3_BODY(821D4E90)
TG_KEEP_R3_BODY(8273C3D0)
TG_KEEP_R3_BODY(825D75B0)
TG_KEEP_R3_BODY(825D9B50)
TG_KEEP_R3_BODY(825E0290)
TG_KEEP_R3_BODY(825E05D0)
TG_KEEP_R3_BODY(825E6808)
TG_KEEP_R3_BODY(825EB5C0)
TG_KEEP_R3_BODY(825ED6C0)
