import vellorand


@vellorand.hookimpl
def vellorand_report_header(config):
    return ["example suite: arithmetic and text helpers"]
